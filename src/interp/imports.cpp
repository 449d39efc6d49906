// Imports of source files as namespaces: `use "<path>" as <alias>` runs the file once per run
// in a child interpreter and binds its exported functions and classes under the alias. The
// use-check is in usecheck.cpp.

#include <algorithm>
#include <filesystem>

#include "base/utf8.h"
#include "interp/interp.h"
#include "interp/interp_internal.h"
#include "runtime/error.h"

namespace tavik::interp {

using runtime::Args;
using runtime::Class;
using runtime::Context;
using runtime::Errorf;
using runtime::Instance;
using runtime::Namespace;
using runtime::NewBoundNative;
using runtime::NewNamespace;
using runtime::NewScriptError;
using runtime::Owner;
using runtime::Ref;

using runtime::Value;

namespace {

namespace fs = std::filesystem;

// The absolute path of an import: a path beginning with "/" is taken against the project root
// (else the working directory), any other beside the importing file (else the working
// directory). Joining resolves "." and ".." by text.
base::Result<std::string> ResolveImport(std::string_view raw, const token::Position& pos,
                                        const std::string& project_root, const std::string& file,
                                        const std::string& cwd) {
  std::string_view path = base::TrimSpace(raw);
  if (path.empty()) return Errorf(pos, "aktarim yolu bos olamaz");
  fs::path base;
  if (path.front() == '/') {
    base = project_root.empty() ? fs::path(cwd) : fs::path(project_root);
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  } else {
    base = fs::path(file).parent_path();
    if (base.empty() || base == ".") base = cwd;
  }
  std::error_code ec;
  const fs::path abs = fs::absolute((base / fs::path(path)).lexically_normal(), ec);
  if (ec) return Errorf(pos, "aktarim yolu cozulemedi: %v", base::Error(ec.message()));
  return abs.lexically_normal().string();
}

// A function of an imported file as its namespace shows it: called in the interpreter that
// defined it, so it sees that file's globals, functions, classes, imports and modules.
Value ExportedFunc(const std::shared_ptr<Interp>& child, std::string_view name, Value fn) {
  std::weak_ptr<Owner> owner = child;
  return NewBoundNative(
      std::string(name), std::move(fn),
      [owner](const Context& ctx, const Value& target, Args args) {
        std::shared_ptr<Owner> alive = owner.lock();
        if (!alive) return base::Result<Value>(ctx.Errorf("bu baglamda fonksiyon cagrilamaz"));
        return static_cast<Interp*>(alive.get())->CallValue(target, args, ctx.Pos());
      });
}

}  // namespace

bool Interp::Import(const ast::UseStmt* use) {
  const token::Position& pos = use->pos;
  if (!load_) return Fail(Errorf(pos, "bu baglamda dosya aktarilamaz"));
  auto abs = ResolveImport(use->path, pos, project_root_, data_.file, data_.cwd);
  if (!abs.ok()) return Fail(abs.error());

  // The run's namespace of a file is named after its package; each import binds a namespace
  // over the same exports under its own alias.
  Ref<Namespace> exports;
  if (auto it = run_->imports.find(*abs); it != run_->imports.end()) {
    exports = it->second;
  } else {
    if (std::find(includes_.begin(), includes_.end(), *abs) != includes_.end()) {
      return Fail(Errorf(pos, "dongusel aktarim: %s zaten yuklenme zincirinde", *abs));
    }
    auto program = load_(*abs);
    if (!program.ok()) return Fail(NewScriptError(pos, program.error().Message()));
    std::shared_ptr<Interp> child = NewChild(*abs);
    // The child stays with the run: its exported functions run in it.
    run_->children.push_back(child);
    if (auto st = child->Run(*program); !st.ok()) return Fail(st.error());
    // Exported: the classes whose names begin with a capital letter, and every function.
    exports = NewNamespace(std::string((*program)->package.text()), *abs);
    std::vector<std::pair<std::string_view, Value>> names;
    for (const auto& [sym, cls] : child->classes_) {
      if (cls->Exported()) names.emplace_back(sym.text(), Value(cls));
    }
    for (const auto& [sym, fn] : child->funcs_) {
      names.emplace_back(sym.text(), ExportedFunc(child, sym.text(), fn));
    }
    std::sort(names.begin(), names.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [n, v] : names) exports->Define(n, std::move(v));
    run_->imports[*abs] = exports;
  }

  const std::string name = use->alias.empty() ? exports->Name : std::string(use->alias.text());
  Ref<Namespace> bound = exports;
  if (name != exports->Name) {
    bound = NewNamespace(name, exports->File);
    for (const std::string& n : exports->Names()) bound->Define(n, *exports->Get(n));
  }
  // The empty name is never a table key; a name no script can write stands in for it.
  const ast::Symbol key = ast::Symbol::Intern(name.empty() ? " unnamed" : name);
  if (imports_.contains(key)) return Fail(Errorf(pos, "%q ad alani zaten kullaniliyor", name));
  imports_[key] = std::move(bound);
  return true;
}

bool Interp::NamespaceMember(Namespace* ns, ast::Symbol name, const token::Position& pos,
                             Value& out) {
  if (const Value* v = ns->Get(name.text())) {
    const Class* cls = v->AsClass();
    out = cls && cls->Singleton() ? Value(Ref<Instance>(cls->Singleton())) : *v;
    return true;
  }
  if (!ns->Names().empty()) {
    std::vector<std::string> names = ns->Names();
    std::sort(names.begin(), names.end());
    std::string list;
    for (const std::string& n : names) {
      if (!list.empty()) list += ", ";
      list += n;
    }
    return Fail(Errorf(pos, "%s ad alaninda %q yok (mevcut: %s)", ns->Name, name.text(), list));
  }
  return Fail(Errorf(pos,
                     "%s ad alani bos; %s dosyasinda disa aktarilan bir sey yok (siniflar buyuk "
                     "harfle baslamalidir)",
                     ns->Name, ns->File));
}

}  // namespace tavik::interp

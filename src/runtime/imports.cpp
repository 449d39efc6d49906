// Imports of source files as namespaces and the use-check. The loading of imported files and
// the static use-check are still to come; member access on namespaces is complete.

#include <algorithm>

#include "runtime/error.h"
#include "runtime/interp.h"
#include "runtime/interp_internal.h"

namespace tavik::runtime {

bool Interp::Import(const ast::UseStmt* use) {
  if (!load_) return Fail(Errorf(use->pos, "bu baglamda dosya aktarilamaz"));
  return Fail(Errorf(use->pos, "dosya aktarimi henuz desteklenmiyor: %q", use->path));
}

bool Interp::CheckUses(const ast::Program&) { return true; }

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

}  // namespace tavik::runtime

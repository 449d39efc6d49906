/*
 * Gives scripts path operations, most of them purely lexical, plus a file listing and an existence
 * test that ask the system. A call first has its arguments checked, normally through ArgPath,
 * which refuses a NUL byte; the text then goes to the shared rules or, made absolute against the
 * script's working directory, to the system. Failures come back as error results that name the
 * function. PathModule ties the functions to their script names.
 */
#include "stdlib/path.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "base/filepath.h"
#include "base/sysfile.h"
#include "base/utf8.h"
#include "runtime/array.h"
#include "runtime/object.h"
#include "stdlib/args.h"
#include "stdlib/fs_io.h"
#include "stdlib/path_rules.h"

namespace tavik::stdlib {

namespace {

using runtime::Value;
using runtime::ValueKind;

base::Result<Value> Join(const Context& ctx, Args args) {
  // The -1 leaves the number of arguments open upwards; at least one is required.
  if (auto st = WantArgs(ctx, "path.join", args, 1, -1); !st) return st.error();
  std::vector<std::string_view> elems;
  elems.reserve(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    auto e = ArgPath(ctx, "path.join", args, i);
    if (!e) return e.error();
    elems.push_back(*e);
  }
  return runtime::NewStr(JoinPaths(elems));
}

// The second argument chooses what is cut from the last element: a text cuts that exact suffix,
// true cuts whatever extension is there, false cuts nothing. Other types, Raw and null included,
// are refused.
base::Result<Value> Base(const Context& ctx, Args args) {
  constexpr std::string_view kName = "path.base";
  if (auto st = WantArgs(ctx, kName, args, 1, 2); !st) return st.error();
  auto path = ArgPath(ctx, kName, args, 0);
  if (!path) return path.error();
  std::string base = base::BaseName(*path);
  if (args.size() == 2) {
    const Value& suffix = args[1];
    if (suffix.is(ValueKind::Str)) {
      // Cut once and with case respected: "notes.txt.txt" less ".txt" is "notes.txt", while
      // "notes.TXT" stays whole.
      if (base.ends_with(suffix.text())) base.resize(base.size() - suffix.text().size());
    } else if (suffix.is(ValueKind::Bool)) {
      // PathExt returns a tail of base, so the subtraction cannot go below zero. "archive.tar.gz"
      // becomes "archive.tar", and ".env", being extension throughout, becomes "".
      if (suffix.bool_value()) base.resize(base.size() - PathExt(base).size());
    } else {
      return ctx.Errorf(
          "path.base ikinci parametresi uzanti metni ya da true olmalidir, %s verildi",
          suffix.Type().String());
    }
  }
  return runtime::NewStr(std::move(base));
}

base::Result<Value> Dir(const Context& ctx, Args args) {
  if (auto st = WantArgs(ctx, "path.dir", args, 1, 1); !st) return st.error();
  auto path = ArgPath(ctx, "path.dir", args, 0);
  if (!path) return path.error();
  return runtime::NewStr(base::DirName(*path));
}

base::Result<Value> Ext(const Context& ctx, Args args) {
  if (auto st = WantArgs(ctx, "path.ext", args, 1, 1); !st) return st.error();
  auto path = ArgPath(ctx, "path.ext", args, 0);
  if (!path) return path.error();
  return runtime::NewStr(PathExt(*path));
}

// There is no count check: a missing argument is reported by ArgPath, and further ones are
// ignored.
base::Result<Value> Absolute(const Context& ctx, Args args) {
  auto path = ArgPath(ctx, "path.absolute", args, 0);
  if (!path) return path.error();
  return runtime::NewStr(ResolvePath(ctx, *path));
}

// Lists the files directly inside one directory, without descending. It takes a directory text, or
// an object with `path` and an optional `extension`, and returns an array of objects describing
// the files.
base::Result<Value> Files(const Context& ctx, Args args) {
  constexpr std::string_view kName = "path.files";
  if (auto st = WantArgs(ctx, kName, args, 1, 1); !st) return st.error();
  std::string_view dir_arg;
  std::string filter;
  const Value& arg = args[0];
  if (arg.is(ValueKind::Str)) {
    dir_arg = arg.text();
  } else if (const runtime::Object* obj = arg.AsObject()) {
    const Value* path = obj->Get("path");
    if (path == nullptr || !(path->is(ValueKind::Str) || path->is(ValueKind::Raw))) {
      return ctx.Errorf("path.files icin 'path' alani metin olmalidir");
    }
    dir_arg = path->text();
    // An extension that is absent or not a text leaves the filter empty, which lets files of every
    // extension through.
    if (const Value* ext = obj->Get("extension");
        ext != nullptr && (ext->is(ValueKind::Str) || ext->is(ValueKind::Raw))) {
      filter = std::string(ext->text());
    }
  } else {
    return ctx.Errorf("path.files bir metin ya da {path, extension} nesnesi bekler");
  }
  // Both texts were read straight from the values and not through ArgPath, so the NUL check has to
  // be made here.
  if (dir_arg.find('\0') != std::string_view::npos) return NulPathError(ctx, kName);
  if (filter.find('\0') != std::string::npos) return NulPathError(ctx, kName);
  // PathExt includes the dot, so "txt" must become ".txt" before the two can match.
  if (!filter.empty() && filter.front() != '.') filter.insert(filter.begin(), '.');

  const std::string dir = ResolvePath(ctx, dir_arg);
  auto entries = ReadDir(dir);
  if (!entries) return ctx.Errorf("dizin okunamadi: %v", entries.error());
  std::vector<std::string> names;
  for (DirEntry& e : *entries) {
    if (e.dir) continue;
    if (!filter.empty() && !base::EqualFold(PathExt(e.name), filter)) continue;
    names.push_back(std::move(e.name));
  }

  std::vector<Value> items;
  items.reserve(names.size());
  for (const std::string& name : names) {
    std::string full = base::JoinPath({dir, name});
    struct stat st {};
    // An entry the system cannot report on, such as one deleted since the listing or a link with
    // no target, is left out and does not fail the call. stat follows links, so the size is that
    // of the target.
    if (::stat(full.c_str(), &st) != 0) continue;
    auto obj = runtime::NewObject();
    obj->Set("name", runtime::NewStr(name));
    obj->Set("path", runtime::NewStr(std::move(full)));
    obj->Set("dir", runtime::NewStr(dir));
    obj->Set("ext", runtime::NewStr(PathExt(name)));
    obj->Set("size", runtime::NewInt(static_cast<int64_t>(st.st_size)));
    items.emplace_back(std::move(obj));
  }
  return Value(runtime::NewArray(std::move(items)));
}

}  // namespace

// Shared with fs.exists: whether the system can report on the resolved path (links followed).
base::Result<Value> PathExists(const Context& ctx, std::string_view name, Args args) {
  auto path = ArgPath(ctx, name, args, 0);
  if (!path) return path.error();
  struct stat st {};
  // Any failure of stat answers false, so a path behind a directory that may not be searched looks
  // the same as a missing one. The temporary string lives until the end of the statement, which
  // keeps c_str() valid for the call.
  return Value::Bool(::stat(ResolvePath(ctx, *path).c_str(), &st) == 0);
}

runtime::Ref<runtime::Module> PathModule() {
  auto m = runtime::NewModule("path");
  // `member` is the key in the module's table, `name` the full name given to the native function.
  auto add = [&](const char* member, const char* name, runtime::NativeFn fn) {
    m->Members[member] = Value(runtime::NewNative(name, std::move(fn)));
  };
  add("join", "path.join", Join);
  add("base", "path.base", Base);
  add("dir", "path.dir", Dir);
  add("ext", "path.ext", Ext);
  add("absolute", "path.absolute", Absolute);
  // PathExists takes the name to use in its errors, so a lambda supplies it and fits the function
  // to the native signature.
  add("exists", "path.exists",
      [](const Context& ctx, Args args) { return PathExists(ctx, "path.exists", args); });
  add("files", "path.files", Files);
  // Read from the Context at each access, so one module can serve runs with different working
  // directories.
  m->Getters["pwd"] = [](const Context& ctx) -> base::Result<Value> {
    return runtime::NewStr(ctx.Cwd());
  };
  m->Getters["separator"] = [](const Context&) -> base::Result<Value> {
    return runtime::NewStr("/");
  };
  return m;
}

}  // namespace tavik::stdlib

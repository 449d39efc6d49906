#pragma once

#include <dlfcn.h>

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace tavik::base {

// Owns one dlopen handle, so a library a single command needs is mapped only when it runs.
class DynamicLibrary {
 public:
  // Loads `file` (a SONAME or a path); the error carries the dlerror() text.
  static Result<DynamicLibrary> Open(const std::string& file, int flags = RTLD_NOW | RTLD_LOCAL);

  DynamicLibrary(DynamicLibrary&& o) noexcept : handle_(std::exchange(o.handle_, nullptr)) {}
  DynamicLibrary& operator=(DynamicLibrary&& o) noexcept;
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;
  ~DynamicLibrary();

  // The address of `name`; the error carries the dlerror() text.
  Result<void*> Symbol(const std::string& name) const;

  // Resolves `name` into `slot`, typed by the caller (who vouches for the signature).
  template <class F>
  Status Bind(F*& slot, const std::string& name) const {
    Result<void*> sym = Symbol(name);
    if (!sym.ok()) return sym.error();
    slot = reinterpret_cast<F*>(*sym);
    return {};
  }

 private:
  explicit DynamicLibrary(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

// Flags for a library that must stay mapped until the process ends, because it leaves threads or
// process-wide handlers running its code.
inline constexpr int kNeverUnload = RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE;

// One entry of a function table: the symbol's name and the typed slot that receives it.
class SymbolSlot {
 public:
  // The caller vouches that `name` has the slot's signature.
  template <class F>
  SymbolSlot(F*& slot, const char* name)  // NOLINT: tables list entries as {slot, "name"}
      : name_(name),
        slot_(&slot),
        store_([](void* to, void* sym) { *static_cast<F**>(to) = reinterpret_cast<F*>(sym); }) {}

  const char* name() const { return name_; }
  void Store(void* sym) const { store_(slot_, sym); }

 private:
  const char* name_;
  void* slot_;
  void (*store_)(void* to, void* sym);
};

// Opens `file` and fills every slot of `table`; any failure reads "<what>: <loader text>".
Result<DynamicLibrary> OpenTable(const std::string& file, int flags, std::string_view what,
                                 std::span<const SymbolSlot> table);

// A library held open together with the table of its functions that a loader resolved.
template <class Api>
class LibraryTable {
 public:
  // The loader's list of {slot, "symbol"} entries of `api`.
  using Symbols = std::vector<SymbolSlot> (*)(Api& api);

  // Loads `file` and resolves every entry; any failure reads "<what>: <loader text>".
  static Result<LibraryTable> Load(const std::string& file, int flags, std::string_view what,
                                   Symbols symbols) {
    Api api;
    Result<DynamicLibrary> lib = OpenTable(file, flags, what, symbols(api));
    if (!lib.ok()) return lib.error();
    return LibraryTable(std::move(*lib), api);
  }

  const Api& api() const { return api_; }

 private:
  LibraryTable(DynamicLibrary lib, const Api& api) : lib_(std::move(lib)), api_(api) {}
  DynamicLibrary lib_;
  Api api_;
};

// The table of a load kept for the whole process (a function's static), or its error.
template <class Api>
Result<const Api*> TableOf(const Result<LibraryTable<Api>>& loaded) {
  if (!loaded.ok()) return loaded.error();
  return &loaded->api();
}

}  // namespace tavik::base

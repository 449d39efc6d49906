/*
 * Wraps dlopen, dlsym and dlclose so that a handle has one owner and failures come back as errors
 * with the loader's text. OpenTable builds on this to open a library and fill a list of function
 * slots in order, stopping at the first failure.
 */
#include "base/dynlib.h"

namespace tavik::base {

namespace {

// dlerror() text of the last failure; a null answer means the symbol's value itself was null.
std::string LastDlError(const std::string& fallback) {
  // Read once into a local, because dlerror clears its message when it is called.
  const char* text = dlerror();
  return text != nullptr ? std::string(text) : fallback;
}

}  // namespace

Result<DynamicLibrary> DynamicLibrary::Open(const std::string& file, int flags) {
  dlerror();
  void* handle = dlopen(file.c_str(), flags);
  if (handle == nullptr) return Error(LastDlError(file + ": kutuphane yuklenemedi"));
  return DynamicLibrary(handle);
}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& o) noexcept {
  // Without this test a self-move would close the handle it is about to keep.
  if (this != &o) {
    if (handle_ != nullptr) dlclose(handle_);
    handle_ = std::exchange(o.handle_, nullptr);
  }
  return *this;
}

DynamicLibrary::~DynamicLibrary() {
  if (handle_ != nullptr) dlclose(handle_);
}

Result<void*> DynamicLibrary::Symbol(const std::string& name) const {
  if (handle_ == nullptr) return Error(name + ": kutuphane yuklu degil");
  // Drops any older message, so that the text read after a failure belongs to this lookup.
  dlerror();
  void* sym = dlsym(handle_, name.c_str());
  if (sym == nullptr) return Error(LastDlError(name + ": sembolun degeri bos"));
  return sym;
}

Result<DynamicLibrary> OpenTable(const std::string& file, int flags, std::string_view what,
                                 std::span<const SymbolSlot> table) {
  const auto fail = [what](const Error& e) {
    return Error(std::string(what) + ": " + e.Message());
  };
  Result<DynamicLibrary> lib = DynamicLibrary::Open(file, flags);
  if (!lib.ok()) return fail(lib.error());
  for (const SymbolSlot& entry : table) {
    Result<void*> sym = lib->Symbol(entry.name());
    if (!sym.ok()) return fail(sym.error());
    entry.Store(*sym);
  }
  return lib;
}

}  // namespace tavik::base

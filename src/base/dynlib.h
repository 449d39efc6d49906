#pragma once

#include <dlfcn.h>

#include <string>
#include <utility>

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

}  // namespace tavik::base

#include "base/curl_api.h"

#include <mutex>
#include <optional>
#include <type_traits>

#include "base/format.h"

namespace tavik::base {

Result<CurlLibrary> CurlLibrary::Load(const std::string& file) {
  // Never unmapped: curl may leave a detached resolver thread running its code at exit.
  Result<DynamicLibrary> lib = DynamicLibrary::Open(file, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!lib.ok()) return Errorf("libcurl yuklenemedi: %s", lib.error().Message());
  CurlApi api;
  // Naming each function once ties the looked-up symbol to the slot's type.
#define TAVIK_BIND(slot) \
  lib->Bind<std::remove_pointer_t<decltype(&curl_##slot)>>(api.slot, "curl_" #slot)
  for (const Status& s :
       {TAVIK_BIND(global_init), TAVIK_BIND(easy_init), TAVIK_BIND(easy_cleanup),
        TAVIK_BIND(easy_setopt), TAVIK_BIND(easy_perform), TAVIK_BIND(easy_getinfo),
        TAVIK_BIND(easy_strerror), TAVIK_BIND(url), TAVIK_BIND(url_cleanup), TAVIK_BIND(url_set),
        TAVIK_BIND(url_get), TAVIK_BIND(url_strerror), TAVIK_BIND(free)}) {
    if (!s.ok()) return Errorf("libcurl yuklenemedi: %s", s.error().Message());
  }
#undef TAVIK_BIND
  return CurlLibrary(std::move(*lib), api);
}

Result<const CurlApi*> Curl() {
  static std::once_flag once;
  static std::optional<Result<CurlLibrary>> loaded;
  std::call_once(once, [] {
    Result<CurlLibrary> lib = CurlLibrary::Load();
    if (lib.ok()) {
      if (const CURLcode rc = lib->api().global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
        lib = Errorf("libcurl baslatilamadi: %s", lib->api().easy_strerror(rc));
      }
    }
    loaded.emplace(std::move(lib));
  });
  if (!loaded->ok()) return loaded->error();
  return &loaded->value().api();
}

}  // namespace tavik::base

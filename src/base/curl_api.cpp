/*
 * Fills a table of libcurl functions from the shared library at run time. LoadCurl opens a given
 * file and resolves the names, while Curl does this once for the process and also runs curl's
 * global setup.
 */
#include "base/curl_api.h"

#include "base/format.h"

namespace tavik::base {

namespace {

std::vector<SymbolSlot> Symbols(CurlApi& a) {
  return {{a.global_init, "curl_global_init"},
          {a.easy_init, "curl_easy_init"},
          {a.easy_cleanup, "curl_easy_cleanup"},
          {a.easy_setopt, "curl_easy_setopt"},
          {a.easy_perform, "curl_easy_perform"},
          {a.easy_getinfo, "curl_easy_getinfo"},
          {a.easy_strerror, "curl_easy_strerror"},
          {a.url, "curl_url"},
          {a.url_cleanup, "curl_url_cleanup"},
          {a.url_set, "curl_url_set"},
          {a.url_get, "curl_url_get"},
          {a.url_strerror, "curl_url_strerror"},
          {a.free, "curl_free"}};
}

}  // namespace

Result<CurlLibrary> LoadCurl(const std::string& file) {
  // Never unmapped: curl may leave a detached resolver thread running its code at exit.
  return CurlLibrary::Load(file, kNeverUnload, "libcurl yuklenemedi", Symbols);
}

Result<const CurlApi*> Curl() {
  // A function static is initialised once even when threads race here, and a failure is kept as
  // well, so later calls do not try again.
  static const Result<CurlLibrary> loaded = [] {
    Result<CurlLibrary> lib = LoadCurl();
    if (lib.ok()) {
      // Runs inside the initialiser, so no caller gets the table before the setup has finished.
      if (const CURLcode rc = lib->api().global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
        return Result<CurlLibrary>(
            Errorf("libcurl baslatilamadi: %s", lib->api().easy_strerror(rc)));
      }
    }
    return lib;
  }();
  return TableOf(loaded);
}

}  // namespace tavik::base

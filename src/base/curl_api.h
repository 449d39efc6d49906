#pragma once

#include <curl/curl.h>

#include <string>

#include "base/dynlib.h"
#include "base/result.h"

namespace tavik::base {

// The libcurl functions tavik calls, resolved at run time: linking libcurl would map it and its
// ~30 dependencies into every start of the program, HTTP or not.
struct CurlApi {
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_perform) easy_perform = nullptr;
  decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&curl_easy_strerror) easy_strerror = nullptr;
  decltype(&curl_url) url = nullptr;
  decltype(&curl_url_cleanup) url_cleanup = nullptr;
  decltype(&curl_url_set) url_set = nullptr;
  decltype(&curl_url_get) url_get = nullptr;
  decltype(&curl_url_strerror) url_strerror = nullptr;
  decltype(&curl_free) free = nullptr;
};

// A loaded libcurl and its resolved table; the library stays mapped until the process ends.
using CurlLibrary = LibraryTable<CurlApi>;

inline constexpr const char* kCurlSoname = "libcurl.so.4";

// Loads `file` and resolves every function; fails with "libcurl yuklenemedi: <dlerror text>".
Result<CurlLibrary> LoadCurl(const std::string& file = kCurlSoname);

// The process-wide table: libcurl loaded and curl_global_init run on the first call, from any
// thread; later calls give the same table or the same error.
Result<const CurlApi*> Curl();

}  // namespace tavik::base

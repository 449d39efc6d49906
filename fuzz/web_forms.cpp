// Query strings, form bodies, multipart bodies and Cookie lines come from clients: parsing them
// must never crash, and what a multipart parse returns must lie inside the body.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/cookies.h"
#include "http/form.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace w = tavik::http;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  // The request value's first-value table must agree with the full parse, and keep nothing
  // exactly when the full parse holds more fields than the cap.
  const w::FormValues all = w::ParseQuery(in);
  const w::FirstValues first(in);
  size_t fields = 0;
  for (const auto& [name, values] : all) fields += values.size();
  if (first.too_many() != (fields > w::kMaxFormFields)) std::abort();
  if (first.too_many()) {
    if (first.size() != 0) std::abort();
  } else {
    if (first.size() != all.size()) std::abort();
    size_t at = 0;
    for (const auto& [name, values] : all) {
      if (first.name(at) != name || first.value(at) != values.front()) std::abort();
      ++at;
    }
  }
  (void)w::ReadCookies(in);
  // The first line is the Content-Type value, the rest the body.
  const size_t nl = in.find('\n');
  const std::string_view type = in.substr(0, nl);
  const std::string_view body =
      nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  w::MultipartForm form;
  if (w::ParseMultipart(body, w::MultipartBoundary(type), &form)) {
    size_t total = 0;
    for (const auto& f : form.files) total += f.data.size();
    for (const auto& [name, values] : form.values) {
      for (const auto& v : values) total += v.size();
    }
    if (total > body.size()) std::abort();
  }
  return 0;
}

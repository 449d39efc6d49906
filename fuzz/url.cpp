// The url module's query escaping and the outbound client's addresses over arbitrary bytes:
// decoding never crashes, escaping round-trips, an accepted address is already in its normal
// form, and merging a query into an address twice changes nothing the second time.
#include "httpclient/url.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "stdlib/query_escape.h"

namespace {

bool Unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

void Escaping(std::string_view text) {
  using namespace tavik::stdlib;
  const std::string escaped = QueryEscape(text);
  for (const char c : escaped) {
    if (!Unreserved(c) && c != '+' && c != '%' && !(c >= 'A' && c <= 'F')) std::abort();
  }
  auto back = QueryUnescape(escaped);
  if (!back.ok() || *back != text) std::abort();
  auto plain = QueryUnescape(text);
  if (!plain.ok()) {
    if (!plain.error().Message().starts_with("invalid URL escape \"%")) std::abort();
    return;
  }
  auto again = QueryUnescape(QueryEscape(*plain));
  if (!again.ok() || *again != *plain) std::abort();
}

void Addresses(std::string_view text) {
  using namespace tavik::httpclient;
  auto checked = CheckAddress(text);
  if (const auto* normal = std::get_if<std::string>(&checked)) {
    auto twice = CheckAddress(*normal);
    const auto* same = std::get_if<std::string>(&twice);
    if (same == nullptr || *same != *normal) std::abort();
  }
  const std::vector<std::pair<std::string, std::string>> set = {{"q", "a b&c"}, {"z", ""}};
  auto merged = MergeQuery(text, set);
  if (merged.ok()) {
    auto again = MergeQuery(*merged, set);
    if (!again.ok() || *again != *merged) std::abort();
  }
  (void)EncodeForm({{std::string(text), std::string(text)}});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Escaping(text);
  Addresses(text);
  return 0;
}

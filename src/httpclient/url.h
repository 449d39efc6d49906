#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"

// Address handling of the outbound client, on Boost.URL.
namespace tavik::httpclient {

// Why an address was refused; the caller words the message.
struct AddressFault {
  enum Kind { kUnparsable, kScheme, kNoHost } kind;
  std::string detail;  // the parser's text, or the scheme
};

// Parses an absolute address: scheme http or https (any case; written lower case), a host.
std::variant<std::string, AddressFault> CheckAddress(std::string_view text);

// Sets each named query parameter to one value (replacing what the address had) and writes
// every parameter back sorted by name; fails with the parser's text.
base::Result<std::string> MergeQuery(std::string_view address,
                                     const std::vector<std::pair<std::string, std::string>>& set);

// Pairs as a URL-form body: names ascending, values of a name in order.
std::string EncodeForm(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace tavik::httpclient

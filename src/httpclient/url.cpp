/*
 * Checks and rewrites outbound addresses and encodes parameters. Both query merging and form
 * encoding collect values in a map sorted by name and share one encoder, so their output order
 * depends on the names, not on the caller's order. Faults come back as values holding the parser's
 * text or the offending input.
 */
#include "httpclient/url.h"

#include <boost/url/grammar/error.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
// Boost.URL compiled into this one file: no other package links it.
#include <boost/url/src.hpp>
#include <map>

#include "base/utf8.h"
#include "http/form.h"
#include "stdlib/query_escape.h"

namespace tavik::httpclient {

std::variant<std::string, AddressFault> CheckAddress(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return AddressFault{AddressFault::kUnparsable, parsed.error().message()};
  // The parse result only views the caller's text; this copy owns its characters, so the scheme
  // can be rewritten in it.
  boost::urls::url u = *parsed;
  // After a host the path is empty or begins with "/". The parser lets "host:80./x" through
  // with the path "./x", and writing that out again makes another address ("host:80./@other/"
  // would go to other).
  if (u.has_authority() && !u.encoded_path().empty() && u.encoded_path().front() != '/') {
    return AddressFault{AddressFault::kUnparsable,
                        boost::system::error_code(boost::urls::grammar::error::invalid).message()};
  }
  const std::string scheme = base::ToLower(u.scheme());
  if (scheme != "http" && scheme != "https") {
    return AddressFault{AddressFault::kScheme, std::string(u.scheme())};
  }
  if (u.encoded_host().empty()) return AddressFault{AddressFault::kNoHost, std::string(text)};
  u.set_scheme(scheme);
  return std::string(u.buffer());
}

namespace {

using Params = std::map<std::string, std::vector<std::string>>;

std::string Encode(const Params& params) {
  std::string out;
  for (const auto& [name, values] : params) {
    // A name with no values writes nothing; an empty value still writes "name=".
    for (const std::string& v : values) {
      if (!out.empty()) out.push_back('&');
      stdlib::AppendQueryEscaped(out, name);
      out.push_back('=');
      stdlib::AppendQueryEscaped(out, v);
    }
  }
  return out;
}

}  // namespace

base::Result<std::string> MergeQuery(std::string_view address,
                                     const std::vector<std::pair<std::string, std::string>>& set) {
  auto parsed = boost::urls::parse_uri_reference(address);
  if (!parsed) return base::Error(parsed.error().message());
  boost::urls::url u = *parsed;
  Params params;
  for (auto& [name, values] : http::ParseQuery(u.encoded_query())) {
    params[name] = std::move(values);
  }
  // Assignment drops the address's values, and the last of a repeated name wins: "?b=2&a=1&a=3"
  // with a set to 9 becomes "?a=9&b=2".
  for (const auto& [name, value] : set) params[name] = {value};
  const std::string encoded = Encode(params);
  // Setting an empty query would leave a bare "?" behind; removing it drops that too.
  if (encoded.empty()) {
    u.remove_query();
  } else {
    u.set_encoded_query(encoded);
  }
  return std::string(u.buffer());
}

std::string EncodeForm(const std::vector<std::pair<std::string, std::string>>& pairs) {
  Params params;
  // Appends where MergeQuery replaces: b=2, a=1, b=3 gives "a=1&b=2&b=3".
  for (const auto& [name, value] : pairs) params[name].push_back(value);
  return Encode(params);
}

}  // namespace tavik::httpclient

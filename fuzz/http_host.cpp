// Request headers from a client, through the real server: Host lines, absolute-form targets
// and many fields. A request the server renders has at most 100 header fields, exactly one
// valid Host line under HTTP/1.1, and the host of its absolute-form target in place of the Host
// line; which hosts are valid is checked against a second, independent reading. Nothing may
// crash or hang. The input's first line is the authority of an absolute-form target (empty:
// origin form), its first byte's low bit picks HTTP/1.0, and the rest are header lines.
#include <cstdint>
#include <regex>
#include <string>
#include <string_view>

#include "httpserver/request.h"
#include "served.h"

namespace {

using tavik::fuzzing::Check;

// A Host value as the grammar names it, less the comma, read by a regular expression.
bool ReferenceHost(std::string_view host) {
  static const std::regex kHost(
      R"(^(\[[0-9A-Fa-fvV:.]+\]|[A-Za-z0-9\-._~!$&'()*+;=%]+)(:[0-9]*)?$)",
      std::regex::ECMAScript | std::regex::optimize);
  return std::regex_match(host.begin(), host.end(), kHost);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool http10 = data[0] & 1;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t nl = in.find('\n');
  const std::string_view authority = in.substr(0, nl);
  const std::string_view lines = nl == std::string_view::npos ? "" : in.substr(nl + 1);
  if (authority.size() < 256) {
    Check(tavik::httpserver::ValidHost(authority) == ReferenceHost(authority),
          "the two readings of a host agree");
  }
  const std::string target = authority.empty() ? "/h" : "http://" + std::string(authority) + "/h";
  auto& served = tavik::fuzzing::Served::Get();
  served.RoundTrip("GET " + target + (http10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n") +
                   std::string(lines) + "\r\n\r\n");
  const auto renders = served.Renders();
  if (renders.empty()) return 0;
  const tavik::httpserver::Request& r = renders.front();
  size_t fields = r.host.empty() ? 0 : 1;
  for (const auto& [name, values] : r.header.Fields()) fields += values.size();
  Check(fields <= 100, "at most 100 header fields");
  if (!authority.empty() && r.target == target) {
    Check(r.host == tavik::httpserver::TargetAuthority(target).value_or(""),
          "an absolute-form target names the host");
  }
  if (!http10) Check(!r.host.empty(), "HTTP/1.1 names a host");
  if (!r.host.empty()) Check(ReferenceHost(r.host), "a rendered host is valid");
  return 0;
}

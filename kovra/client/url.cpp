// The database address that scripts give, parsed into a dial target.
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "base/format.h"
#include "kovra/client/client.h"

namespace kovra::client {

using tavik::base::Errorf;

namespace {

// Changes ASCII letters only, so the result does not depend on the process locale.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The first value of query key `key`, or nullopt when the key is absent.
std::optional<std::string> FirstParam(const boost::urls::url_view& u, std::string_view key) {
  for (const auto& p : u.params()) {
    // A key without "=" gives an empty string, not nullopt, so a bare "?password" still counts as
    // present.
    if (p.key == key) return p.has_value ? std::string(p.value) : std::string();
  }
  return std::nullopt;
}

}  // namespace

// address = "kovra://" [user "@"] host [":" port] "/" database ["?" query]
Outcome<Target> ParseURL(std::string_view address) {
  auto parsed = boost::urls::parse_uri_reference(address);
  if (!parsed) return Errorf("kovra url: %w", Error(parsed.error().message()));
  const boost::urls::url_view& u = *parsed;

  const std::string scheme = Lower(u.scheme());
  if (scheme != "kovra") return Errorf("kovra url: scheme must be kovra://, got %q", scheme);

  // Presence alone is refused, even with an empty value as in "u:@h". The message does not echo
  // the address, which may hold the password.
  if (u.has_password() || FirstParam(u, "pass") || FirstParam(u, "password")) {
    return Errorf(
        "kovra url: the password must not be part of the address; pass it separately "
        "(credentials)");
  }

  std::string host = u.host_address();
  if (host.empty()) {
    return Errorf("kovra url: host is missing (kovra://user@localhost:7070/db)");
  }
  std::string port = u.has_port() ? std::string(u.port()) : std::string();
  // Covers both a missing port and "h:", where the port is present but empty.
  if (port.empty()) port = "7070";

  Target t;
  // host_address gives an IPv6 address without brackets, so they are put back to keep its colons
  // apart from the port: "::1" and "7000" become "[::1]:7000".
  t.Addr = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
  if (u.has_userinfo()) t.User = u.user();

  std::string path = u.path();
  const auto first = path.find_first_not_of('/');
  const auto last = path.find_last_not_of('/');
  // Only outer slashes are trimmed: in "//shop//" first is 2 and last is 5, giving "shop". A slash
  // left inside is refused below.
  t.Database = first == std::string::npos ? "" : path.substr(first, last - first + 1);
  if (t.Database.empty() || t.Database.find('/') != std::string::npos) {
    return Errorf("kovra url: give the database name, not a path (kovra://user@localhost:7070/shop)");
  }

  t.CAFile = FirstParam(u, "ca").value_or("");
  t.CertFile = FirstParam(u, "cert").value_or("");
  t.KeyFile = FirstParam(u, "key").value_or("");
  // The user before "@" wins; the query is only a fallback.
  if (t.User.empty()) t.User = FirstParam(u, "user").value_or("");
  return t;
}

}  // namespace kovra::client

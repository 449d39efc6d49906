#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "runtime/context.h"
#include "runtime/object.h"
#include "runtime/value.h"

namespace tavik::http {

// The pairs of one Cookie header value in order; pairs with an invalid name or value are
// skipped and one pair of double quotes around a value is removed.
std::vector<std::pair<std::string, std::string>> ReadCookies(std::string_view header);
// The same pairs as an object of texts in order; a name already present keeps its first value.
runtime::Value CookieObject(std::string_view header);

enum class SameSite { kLax, kStrict, kNone };

// One Set-Cookie as it goes out; the library never writes Expires or other attributes.
struct OutgoingCookie {
  std::string name;
  std::string value;
  std::string path;
  std::string domain;
  std::optional<int64_t> max_age;  // seconds; absent: a browser-session cookie; <= 0 deletes
  bool secure = false;
  bool http_only = false;
  SameSite same_site = SameSite::kLax;
};

// The Set-Cookie header value, or "" when the name is not a valid token. Bytes a cookie value
// may not hold are dropped (CR, LF and NUL among them); a value with a blank or comma is quoted.
std::string SetCookieLine(const OutgoingCookie& c);

// The cookie settings of http_response.cookie and the session cookie.
struct CookieOptions {
  std::string name;
  std::string path = "/";
  std::string domain;
  int64_t lifetime = 120;  // minutes; 0 no Max-Age, below 0 deletion
  bool secure = false;
  bool http_only = true;
  std::string same_site = "Lax";

  // Reads the option keys (plain keys over their cookie_ twins, cookie_samesite over samesite);
  // values of another kind are ignored. Fails only on a bad SameSite text.
  base::Status Apply(const runtime::Context& ctx, std::string_view fn,
                     const runtime::Object& options);
  OutgoingCookie Build(std::string value) const;
  // path, domain, lifetime, secure, httponly, samesite, in this order.
  runtime::Value ToObject() const;
};

// The fourteen option keys of http_response.cookie, in their reading order.
std::span<const std::string_view> CookieOptionKeys();

// "lax", "strict" or "none" in any case, surrounding blanks ignored; else the samesite message.
base::Result<SameSite> ParseSameSite(const runtime::Context& ctx, std::string_view fn,
                                     std::string_view text);

}  // namespace tavik::http

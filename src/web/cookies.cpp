/*
 * Reads cookies from a request header and builds Set-Cookie lines for responses. Both readers
 * share one parser, which drops an invalid pair and carries on with the next. On the way out,
 * script options are applied to a set of fields, combined with a value into an outgoing cookie,
 * and written as one line. Names are checked and the other text is filtered at that last step, so
 * bytes that would break the header syntax do not reach the line.
 */
#include "web/cookies.h"

#include <algorithm>
#include <array>
#include <limits>

#include "base/format.h"
#include "base/utf8.h"
#include "httpserver/header.h"

namespace tavik::web {

namespace {

using runtime::Value;

// Space and comma pass here although they need quotes when written. The parameter is unsigned so
// that bytes from 0x80 up compare as large numbers and fail.
bool ValidValueByte(unsigned char b) {
  return b >= 0x20 && b < 0x7f && b != '"' && b != ';' && b != '\\';
}

// The value without its one pair of quotes, or nothing when a byte is not allowed.
std::optional<std::string_view> CookieValue(std::string_view v) {
  // The size test keeps a lone quote from counting as a pair; it then fails the byte check and the
  // value is refused.
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  for (unsigned char c : v) {
    if (!ValidValueByte(c)) return std::nullopt;
  }
  return v;
}

// Bad bytes are dropped, not escaped, and a space or comma puts the whole value in quotes: a;b c
// becomes "ab c" with the quotes included.
std::string SanitizeValue(std::string_view v) {
  std::string out;
  out.reserve(v.size() + 2);
  bool quote = false;
  for (unsigned char c : v) {
    if (!ValidValueByte(c)) continue;
    if (c == ' ' || c == ',') quote = true;
    out.push_back(static_cast<char>(c));
  }
  if (quote) out = '"' + out + '"';
  return out;
}

// Path attribute bytes: no controls, no ";", nothing outside ASCII.
std::string SanitizePath(std::string_view v) {
  std::string out;
  for (unsigned char c : v) {
    if (c >= 0x20 && c < 0x7f && c != ';') out.push_back(static_cast<char>(c));
  }
  return out;
}

// A domain is written only when it reads as a host name (a leading dot is dropped).
std::string DomainAttribute(std::string_view d) {
  // One leading dot goes, so ".example.com" is written as "example.com". An empty result tells the
  // caller to leave the attribute out.
  if (!d.empty() && d.front() == '.') d.remove_prefix(1);
  if (d.empty() || d.size() > 255) return {};
  for (unsigned char c : d) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_' || c == ':';
    if (!ok) return {};
  }
  return std::string(d);
}

// Long and short spelling of each option, the same keys that Apply looks up. An option added there
// needs its pair here and a larger array size.
constexpr std::array<std::string_view, 14> kOptionKeys = {
    "cookie_name",     "name",     "cookie_path",   "path",   "cookie_domain",   "domain",
    "cookie_lifetime", "lifetime", "cookie_secure", "secure", "cookie_httponly", "httponly",
    "cookie_samesite", "samesite"};

// A missing key or a value of another type leaves the target as it was, without an error. The two
// helpers below follow the same rule.
void TakeText(const runtime::Object& o, std::string_view key, std::string* into) {
  const Value* v = o.Get(key);
  if (v && (v->is(runtime::ValueKind::Str) || v->is(runtime::ValueKind::Raw))) {
    *into = std::string(v->text());
  }
}
void TakeInt(const runtime::Object& o, std::string_view key, int64_t* into) {
  const Value* v = o.Get(key);
  if (v && v->is(runtime::ValueKind::Int)) *into = v->int_value();
}
void TakeBool(const runtime::Object& o, std::string_view key, bool* into) {
  const Value* v = o.Get(key);
  if (v && v->is(runtime::ValueKind::Bool)) *into = v->bool_value();
}

}  // namespace

namespace {

bool AsciiSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// base::TrimSpace, which decodes runes only where an edge is not ASCII.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && AsciiSpace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && AsciiSpace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  // A byte from 0x80 up may belong to a space outside ASCII, which can be recognised only by
  // decoding it.
  if (!s.empty() && (static_cast<unsigned char>(s.front()) >= 0x80 ||
                     static_cast<unsigned char>(s.back()) >= 0x80)) {
    return base::TrimSpace(s);
  }
  return s;
}

// Calls `take(name, value)` for every valid pair of a Cookie header value, in order.
template <class Take>
void EachCookie(std::string_view header, Take take) {
  // Takes one part per turn up to the next semicolon. The header a=1; b; c="2" gives a with 1, b
  // with an empty value and c with 2.
  while (!header.empty()) {
    const size_t semi = header.find(';');
    std::string_view part = Trim(header.substr(0, semi));
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    if (part.empty()) continue;
    // Splits at the first equals sign, so t=x=y gives the value x=y.
    const size_t eq = part.find('=');
    const std::string_view name = Trim(part.substr(0, eq));
    // A space right after the equals sign stays in the value, since only the name is trimmed
    // again.
    const std::string_view raw =
        eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    if (!httpserver::IsToken(name)) continue;
    const std::optional<std::string_view> value = CookieValue(raw);
    if (!value) continue;
    take(name, *value);
  }
}

}  // namespace

std::vector<std::pair<std::string, std::string>> ReadCookies(std::string_view header) {
  std::vector<std::pair<std::string, std::string>> out;
  // One more than the number of semicolons is the most pairs the header can hold, so the vector
  // does not grow while filling. Repeated names stay as separate entries in header order.
  out.reserve(static_cast<size_t>(std::count(header.begin(), header.end(), ';')) + 1);
  EachCookie(header, [&](std::string_view name, std::string_view value) {
    out.emplace_back(std::string(name), std::string(value));
  });
  return out;
}

Value CookieObject(std::string_view header) {
  auto o = runtime::NewObject();
  if (Trim(header).empty()) return Value(std::move(o));
  o->Reserve(static_cast<size_t>(std::count(header.begin(), header.end(), ';')) + 1);
  EachCookie(header, [&](std::string_view name, std::string_view value) {
    o->Insert(name, runtime::NewStr(value));
  });
  return Value(std::move(o));
}

std::string SetCookieLine(const OutgoingCookie& c) {
  // An empty string means there is no cookie line to send.
  if (!httpserver::IsToken(c.name)) return {};
  std::string out = c.name;
  out += '=';
  out += SanitizeValue(c.value);
  if (!c.path.empty()) {
    out += "; Path=";
    out += SanitizePath(c.path);
  }
  if (const std::string domain = DomainAttribute(c.domain); !domain.empty()) {
    out += "; Domain=";
    out += domain;
  }
  if (c.max_age) {
    out += "; Max-Age=";
    // Zero and negative ages are both written as 0, which makes the browser delete the cookie.
    // Without an age the attribute is absent and the cookie lasts for the browser session.
    out += *c.max_age > 0 ? std::to_string(*c.max_age) : "0";
  }
  if (c.http_only) out += "; HttpOnly";
  if (c.secure) out += "; Secure";
  switch (c.same_site) {
    case SameSite::kLax:
      out += "; SameSite=Lax";
      break;
    case SameSite::kStrict:
      out += "; SameSite=Strict";
      break;
    case SameSite::kNone:
      out += "; SameSite=None";
      break;
  }
  return out;
}

std::span<const std::string_view> CookieOptionKeys() { return kOptionKeys; }

base::Result<SameSite> ParseSameSite(const runtime::Context& ctx, std::string_view fn,
                                     std::string_view text) {
  const std::string folded = base::ToLower(base::TrimSpace(text));
  if (folded == "lax") return SameSite::kLax;
  if (folded == "strict") return SameSite::kStrict;
  if (folded == "none") return SameSite::kNone;
  // The message shows the text as it was given, before trimming and lower-casing.
  return ctx.Errorf("%s: samesite degeri Lax, Strict ya da None olmalidir, %q verildi", fn, text);
}

// Overwrites just the fields for which the object has a value of the right type. The short key is
// read after the long one, so "path" wins over "cookie_path" when both are given.
base::Status CookieOptions::Apply(const runtime::Context& ctx, std::string_view fn,
                                  const runtime::Object& o) {
  TakeText(o, "cookie_name", &name);
  TakeText(o, "name", &name);
  TakeText(o, "cookie_path", &path);
  TakeText(o, "path", &path);
  TakeText(o, "cookie_domain", &domain);
  TakeText(o, "domain", &domain);
  TakeInt(o, "cookie_lifetime", &lifetime);
  TakeInt(o, "lifetime", &lifetime);
  TakeBool(o, "cookie_secure", &secure);
  TakeBool(o, "secure", &secure);
  TakeBool(o, "cookie_httponly", &http_only);
  TakeBool(o, "httponly", &http_only);
  std::string site;
  bool given = false;
  // Here the first text value ends the search, so the long key wins.
  for (std::string_view key : {"cookie_samesite", "samesite"}) {
    const Value* v = o.Get(key);
    if (v && (v->is(runtime::ValueKind::Str) || v->is(runtime::ValueKind::Raw))) {
      site = std::string(v->text());
      given = true;
      break;
    }
  }
  if (given) {
    auto parsed = ParseSameSite(ctx, fn, site);
    if (!parsed.ok()) return parsed.error();
    // Keeps the given spelling; Build trims and folds it again when it needs the enum value.
    same_site = std::move(site);
  }
  return {};
}

OutgoingCookie CookieOptions::Build(std::string value) const {
  OutgoingCookie c;
  c.name = name;
  c.value = std::move(value);
  c.path = path;
  c.domain = domain;
  c.secure = secure;
  c.http_only = http_only;
  const std::string folded = base::ToLower(base::TrimSpace(same_site));
  // Text that is neither "none" nor "strict" falls back to Lax, since this method has no way to
  // report an error.
  c.same_site = folded == "none"     ? SameSite::kNone
                : folded == "strict" ? SameSite::kStrict
                                     : SameSite::kLax;
  // Lifetime is in minutes and Max-Age in seconds, so 120 becomes 7200. A negative lifetime gives
  // 0, which expires the cookie at once, and zero sets no age here.
  if (lifetime > 0) {
    constexpr int64_t kMost = std::numeric_limits<int64_t>::max() / 60;
    // Above kMost the multiplication would overflow a signed integer, so the age is capped at the
    // largest value.
    c.max_age = lifetime > kMost ? std::numeric_limits<int64_t>::max() : lifetime * 60;
  } else if (lifetime < 0) {
    c.max_age = 0;
  }
  // Browsers refuse SameSite=None without Secure, so this overrides a secure option that is off.
  if (c.same_site == SameSite::kNone) c.secure = true;
  return c;
}

// Reports the options as configured: lifetime still in minutes, and secure without the override
// Build makes for SameSite=None. The cookie's name is not included.
Value CookieOptions::ToObject() const {
  auto o = runtime::NewObject();
  o->Set("path", runtime::NewStr(path));
  o->Set("domain", runtime::NewStr(domain));
  o->Set("lifetime", runtime::NewInt(lifetime));
  o->Set("secure", Value::Bool(secure));
  o->Set("httponly", Value::Bool(http_only));
  o->Set("samesite", runtime::NewStr(same_site));
  return Value(std::move(o));
}

}  // namespace tavik::web

/*
 * Parses Cookie request headers and builds Set-Cookie lines. On the way in, EachCookie cuts the
 * header into pairs and passes on those with a valid name and value, which ReadCookies gathers in
 * a list and CookieObject in a script object. On the way out, Apply takes a script's options,
 * Build joins them with a value into an OutgoingCookie, and SetCookieLine renders that as text.
 * The two directions treat bad bytes differently: a value read with one is skipped whole, while a
 * value written loses just those bytes.
 */
#include "http/cookies.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include "base/format.h"
#include "base/utf8.h"
#include "http/form.h"
#include "httpserver/header.h"

namespace tavik::http {

namespace {

using runtime::Value;

// Blank and comma pass, which is why AppendValue has to quote values that hold them.
bool ValidValueByte(unsigned char b) {
  return b >= 0x20 && b < 0x7f && b != '"' && b != ';' && b != '\\';
}

// The value without its one pair of quotes, or nothing when a byte is not allowed.
std::optional<std::string_view> CookieValue(std::string_view v) {
  // The size check keeps a lone quote from counting as both ends; it then fails the byte check.
  // Only one pair comes off, so a value in doubled quotes is rejected.
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  for (unsigned char c : v) {
    if (!ValidValueByte(c)) return std::nullopt;
  }
  return v;
}

// Appends the bytes of `v` that `keep` accepts, in runs rather than byte by byte.
template <class Keep>
void AppendKept(std::string& out, std::string_view v, Keep keep) {
  // `run` is where the pending kept stretch begins. With "a;b" and ";" refused, the loop appends
  // "a" and sets run to 2, and the append after the loop adds "b".
  size_t run = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    if (keep(static_cast<unsigned char>(v[i]))) continue;
    out.append(v.data() + run, i - run);
    run = i + 1;
  }
  out.append(v.data() + run, v.size() - run);
}

// The value without the bytes a cookie value may not hold, quoted when it holds a blank or comma.
void AppendValue(std::string& out, std::string_view v) {
  // Decided on the unfiltered value, which is sound because blanks and commas survive the filter.
  // The quotes are added outside AppendKept, which would drop them: a b;c becomes "a bc".
  const bool quote = std::any_of(v.begin(), v.end(), [](char c) { return c == ' ' || c == ','; });
  if (quote) out += '"';
  AppendKept(out, v, ValidValueByte);
  if (quote) out += '"';
}

// Path attribute bytes: no controls, no ";", nothing outside ASCII.
void AppendPath(std::string& out, std::string_view v) {
  AppendKept(out, v, [](unsigned char c) { return c >= 0x20 && c < 0x7f && c != ';'; });
}

// A domain is written only when it reads as a host name (a leading dot is dropped).
std::string_view DomainAttribute(std::string_view d) {
  if (!d.empty() && d.front() == '.') d.remove_prefix(1);
  // Checked after the dot is gone, so "." counts as empty. An empty result makes SetCookieLine
  // leave the attribute out.
  if (d.empty() || d.size() > 255) return {};
  for (unsigned char c : d) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_' || c == ':';
    // One bad byte gives up the whole domain; dropping the byte, as for paths, could name another
    // host.
    if (!ok) return {};
  }
  return d;
}

// Apply spells out the same names itself, so a new option has to be added in both places.
constexpr std::array<std::string_view, 14> kOptionKeys = {
    "cookie_name",     "name",     "cookie_path",   "path",   "cookie_domain",   "domain",
    "cookie_lifetime", "lifetime", "cookie_secure", "secure", "cookie_httponly", "httponly",
    "cookie_samesite", "samesite"};

// A missing key or a value of another kind leaves `*into` as it was, so defaults and earlier
// settings survive. TakeInt and TakeBool keep the same rule and convert nothing: a text "60" is no
// lifetime.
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

// Calls `take(name, value)` for every valid pair of a Cookie header value, in order.
template <class Take>
void EachCookie(std::string_view header, Take take) {
  while (!header.empty()) {
    const size_t semi = header.find(';');
    std::string_view part = TrimBlanks(header.substr(0, semi));
    // The last part has no semicolon; the header then becomes empty, which ends the loop.
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    if (part.empty()) continue;
    const size_t eq = part.find('=');
    const std::string_view name = TrimBlanks(part.substr(0, eq));
    // Only the first "=" splits, so "a=b=c" gives the value "b=c", and a part without "=" is a
    // name with an empty value. A blank right after "=" stays in the value.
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
  // The semicolons plus one bound the number of pairs; skipped parts only make it fewer. Repeated
  // names all stay in the list, in header order.
  out.reserve(static_cast<size_t>(std::count(header.begin(), header.end(), ';')) + 1);
  EachCookie(header, [&](std::string_view name, std::string_view value) {
    out.emplace_back(std::string(name), std::string(value));
  });
  return out;
}

Value CookieObject(std::string_view header) {
  auto o = runtime::NewObject();
  if (TrimBlanks(header).empty()) return Value(std::move(o));
  o->Reserve(static_cast<size_t>(std::count(header.begin(), header.end(), ';')) + 1);
  EachCookie(header, [&](std::string_view name, std::string_view value) {
    o->Insert(name, runtime::NewStr(value));
  });
  return Value(std::move(o));
}

std::string SetCookieLine(const OutgoingCookie& c) {
  // A bad name yields an empty line instead of a filtered name, which would be a different cookie;
  // callers have to expect the empty result.
  if (!httpserver::IsToken(c.name)) return {};
  const std::string_view domain = DomainAttribute(c.domain);
  // Room for every part and the longest attributes, so the line is built in one allocation.
  std::string out;
  // The fixed texts need at most 83 bytes: 3 for "=" and quotes, 7 for Path, 9 for Domain, 29 for
  // Max-Age with 19 digits, 10 for HttpOnly, 8 for Secure and 17 for SameSite=Strict. Filtering
  // only shortens the rest.
  out.reserve(c.name.size() + c.value.size() + c.path.size() + domain.size() + 96);
  out += c.name;
  out += '=';
  AppendValue(out, c.value);
  if (!c.path.empty()) {
    out += "; Path=";
    AppendPath(out, c.path);
  }
  if (!domain.empty()) {
    out += "; Domain=";
    out += domain;
  }
  if (c.max_age) {
    out += "; Max-Age=";
    char digits[24];
    // Negative ages become 0, which makes the browser drop the cookie at once. Without max_age the
    // attribute is left out and the cookie lasts for the browser session.
    const int64_t seconds = std::max<int64_t>(*c.max_age, 0);
    out.append(digits, std::to_chars(digits, digits + sizeof digits, seconds).ptr);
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
  // Case and surrounding blanks do not matter, so " LAX " is accepted; the error below still
  // quotes the text as given.
  const std::string folded = base::ToLower(base::TrimSpace(text));
  if (folded == "lax") return SameSite::kLax;
  if (folded == "strict") return SameSite::kStrict;
  if (folded == "none") return SameSite::kNone;
  return ctx.Errorf("%s: samesite degeri Lax, Strict ya da None olmalidir, %q verildi", fn, text);
}

base::Status CookieOptions::Apply(const runtime::Context& ctx, std::string_view fn,
                                  const runtime::Object& o) {
  // For each of these pairs the short key is read second and wins when both are present.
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
  // Here the first key that holds text ends the search, so cookie_samesite wins over samesite.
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
    // The parse above only validates; the text is stored as written, for ToObject to show, and
    // Build folds it again.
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
  // Empty or unknown text falls back to Lax, since Build has no way to report an error.
  c.same_site = folded == "none"     ? SameSite::kNone
                : folded == "strict" ? SameSite::kStrict
                                     : SameSite::kLax;
  if (lifetime > 0) {
    // Lifetimes are minutes and Max-Age is seconds, so 30 becomes 1800. kMost is the largest
    // lifetime whose product still fits; longer ones get the maximum. A lifetime of 0 leaves
    // max_age unset, and a negative one expires the cookie.
    constexpr int64_t kMost = std::numeric_limits<int64_t>::max() / 60;
    c.max_age = lifetime > kMost ? std::numeric_limits<int64_t>::max() : lifetime * 60;
  } else if (lifetime < 0) {
    c.max_age = 0;
  }
  // Browsers refuse SameSite=None without Secure, so None overrides a `secure` of false.
  if (c.same_site == SameSite::kNone) c.secure = true;
  return c;
}

// Uses the short keys, which Apply also accepts. The values are the stored settings, so `secure`
// can be false here although Build would turn it on for None.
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

}  // namespace tavik::http

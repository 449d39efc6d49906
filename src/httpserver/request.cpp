/*
 * Splits request targets and checks host text without decoding or copying: results are views into
 * the caller's text, or constants. Path and RawQuery both go through OriginForm, and their views
 * last only while target is unchanged.
 */
#include "httpserver/request.h"

namespace tavik::httpserver {

namespace {

// The target without scheme and authority when it is in absolute form (http://host/path).
std::string_view OriginForm(std::string_view target) {
  const size_t scheme = target.find("://");
  if (target.empty() || target.front() == '/' || scheme == std::string_view::npos) return target;
  const std::string_view rest = target.substr(scheme + 3);
  const size_t path = rest.find_first_of("/?");
  return path == std::string_view::npos ? std::string_view() : rest.substr(path);
}

// Only s is folded to lower case, so prefix must already be lower case.
bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    const char c = s[i] >= 'A' && s[i] <= 'Z' ? static_cast<char>(s[i] - 'A' + 'a') : s[i];
    if (c != prefix[i]) return false;
  }
  return true;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The characters of a registered name: unreserved, sub-delims but ",", and "%" of an escape.
bool NameChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c)) return true;
  return std::string_view("-._~!$&'()*+;=%").find(c) != std::string_view::npos;
}

bool LiteralChar(char c) {
  return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || IsDigit(c) || c == ':' || c == '.' ||
         c == 'v' || c == 'V';
}

}  // namespace

bool ValidHost(std::string_view host) {
  if (host.empty()) return false;
  size_t end;  // of the host, before any port
  if (host.front() == '[') {
    end = host.find(']');
    if (end == std::string_view::npos || end == 1) return false;
    for (size_t i = 1; i < end; ++i) {
      if (!LiteralChar(host[i])) return false;
    }
    // Steps past the bracket, so that in both branches end is the first position after the host.
    ++end;
  } else {
    end = host.find(':');
    if (end == std::string_view::npos) end = host.size();
    if (end == 0) return false;
    for (size_t i = 0; i < end; ++i) {
      if (!NameChar(host[i])) return false;
    }
  }
  if (end == host.size()) return true;
  // Refuses text stuck to a literal, as in "[::1]x"; after a name, this byte is already a colon.
  if (host[end] != ':') return false;
  for (size_t i = end + 1; i < host.size(); ++i) {
    if (!IsDigit(host[i])) return false;
  }
  return true;
}

std::optional<std::string_view> TargetAuthority(std::string_view target) {
  size_t scheme;
  if (StartsWithNoCase(target, "http://")) {
    scheme = 7;
  } else if (StartsWithNoCase(target, "https://")) {
    scheme = 8;
  } else {
    return std::nullopt;
  }
  const std::string_view rest = target.substr(scheme);
  return rest.substr(0, rest.find_first_of("/?"));
}

std::string_view Request::Path() const {
  std::string_view t = OriginForm(target);
  t = t.substr(0, t.find('?'));
  return t.empty() ? std::string_view("/") : t;
}

std::string_view Request::RawQuery() const {
  const std::string_view t = OriginForm(target);
  const size_t q = t.find('?');
  return q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
}

}  // namespace tavik::httpserver

/*
 * Reads release versions into four numbers and derives ordering and the three-number base from
 * them. CompareVersions and BaseVersion both go through ParseVersionParts, but only BaseVersion
 * looks at ok. DateOf is independent of the rest.
 */
#include "cli/update_version.h"

#include <charconv>
#include <vector>

#include "base/format.h"

namespace tavik::cli {
namespace {

// A decimal integer with an optional "+" and leading zeros, within int64.
bool ReadNumber(std::string_view s, int64_t& out) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  // Digits are checked first because from_chars would take a minus sign, letting "+-1" through.
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t at = s.find(sep);
    // With no separator left, substr takes the whole rest, so an empty text yields one empty part.
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

}  // namespace

VersionParts ParseVersionParts(std::string_view text) {
  VersionParts result;
  const std::vector<std::string_view> parts = Split(text.substr(0, text.find('-')), '.');
  if (parts.size() != 3 && parts.size() != 4) return result;
  for (size_t i = 0; i < parts.size(); ++i) {
    // Parsing into a local keeps a failed part out of the result.
    int64_t n = 0;
    if (!ReadNumber(parts[i], n)) return result;
    result.numbers[i] = n;
  }
  result.ok = true;
  return result;
}

int CompareVersions(std::string_view a, std::string_view b) {
  const VersionParts pa = ParseVersionParts(a);
  const VersionParts pb = ParseVersionParts(b);
  for (size_t i = 0; i < pa.numbers.size(); ++i) {
    if (pa.numbers[i] != pb.numbers[i]) return pa.numbers[i] > pb.numbers[i] ? 1 : -1;
  }
  return 0;
}

std::string BaseVersion(std::string_view text) {
  const VersionParts p = ParseVersionParts(text);
  if (!p.ok) return std::string(text);
  return base::Sprintf("%d.%d.%d", p.numbers[0], p.numbers[1], p.numbers[2]);
}

std::string_view DateOf(std::string_view text) { return text.substr(0, text.find('T')); }

}  // namespace tavik::cli

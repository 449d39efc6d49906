#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavik::cli {

// The four numbers of a release version ("0.2.0" or "0.2.0.15"; text after the first "-" is
// ignored) and whether the text was one.
struct VersionParts {
  std::array<int64_t, 4> numbers{};
  bool ok = false;
};

// Three or four dot-separated non-negative decimal numbers ("+" and leading zeros allowed)
// before the first "-". On failure the numbers read before the failing part are kept.
VersionParts ParseVersionParts(std::string_view text);
// -1, 0 or 1 comparing the four numbers of each side in order, valid or not.
int CompareVersions(std::string_view a, std::string_view b);
// "%d.%d.%d" of a valid version (so "0.2.0.15" and "0.2.0-rc1" give "0.2.0"); else the text.
std::string BaseVersion(std::string_view text);
// The text before the first "T" of a date-time, or the whole text.
std::string_view DateOf(std::string_view text);

}  // namespace tavik::cli

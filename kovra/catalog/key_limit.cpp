// Warnings for key fields whose longest value can make a key that the trees refuse.
#include <optional>

#include "base/format.h"
#include "kovra/catalog/compile.h"
#include "kovra/catalog/types.h"

namespace kovra::catalog {

namespace {

constexpr int kDefaultStringLength = 255;  // what a string field gets without max_length

// Key bytes one character can take: its UTF-8 bytes, and a zero byte is escaped to two.
size_t BytesPerChar(const Field& f) {
  if (f.encoding == "ascii" || f.encoding == "latin5") return 2;
  return 4;
}

// The most key bytes a value of the field can take, when bounded.
std::optional<size_t> KeyBytes(const Field& f) {
  constexpr size_t kEnd = 2;  // the terminator after an escaped text
  if (IsInt(f.type) || IsFloat(f.type) || IsTemporal(f.type)) return 8;
  if (f.type == "bool") return 1;
  if (f.type == "guid") return 36 + kEnd;
  if (f.type == "decimal") return size_t(f.precision) + 2 + kEnd;  // sign and point
  if (f.type == "string" && f.max_length > 0) {
    return size_t(f.max_length) * BytesPerChar(f) + kEnd;
  }
  return std::nullopt;  // binary lengths are not enforced on write
}

}  // namespace

std::vector<std::string> KeyLimitWarnings(const Schema& s, size_t key_limit) {
  std::vector<std::string> out;
  const int pk = s.PrimaryKey();
  const std::optional<size_t> row_key =
      pk >= 0 ? KeyBytes(s.fields[size_t(pk)]) : std::optional<size_t>(8);
  auto check = [&](const Field& f, std::string_view where, size_t extra) {
    // Only a length the schema declares is warned about: every indexed string without one has
    // the type's default, and a warning on each would bury the result of ordinary schemas.
    if (f.type != "string" || f.max_length <= 0 || f.max_length == kDefaultStringLength) return;
    const size_t worst = size_t(f.max_length) * BytesPerChar(f) + 2 + extra;
    if (worst <= key_limit) return;
    const size_t room = key_limit > extra + 2 ? key_limit - extra - 2 : 0;
    out.push_back(tavik::base::Sprintf(
        "field '%s': %d characters can take %d bytes in %s, above the key limit of %d bytes; "
        "such values are refused when written (%d characters always fit)",
        f.name, f.max_length, worst, where, key_limit, room / BytesPerChar(f)));
  };
  if (pk >= 0) check(s.fields[size_t(pk)], "the primary key", 0);
  for (const Index& ix : s.indexes) {
    if (ix.primary || !row_key) continue;
    if (const Field* f = s.FindField(ix.field)) check(*f, "index " + ix.name, *row_key);
  }
  return out;
}

}  // namespace kovra::catalog

/*
 * Checks the option names a script passes against the names a function accepts and words the
 * message for the first bad one. OptionKeysFault drives the rest: an accepted key passes, a
 * refused one gets a fixed explanation, a near miss gets a suggestion from ClosestKey, and
 * anything else gets the sorted list of valid names.
 */
#include "stdlib/option_keys.h"

#include <algorithm>
#include <array>
#include <vector>

#include "base/format.h"

namespace tavik::stdlib {

namespace {

// Keys that suggest signed cookies; the session design keeps data on the server instead.
constexpr std::array<std::string_view, 5> kRefusedKeys = {"secret", "session_secret",
                                                          "cookie_secret", "sign", "signed"};
constexpr std::string_view kRefusedExplanation =
    "oturum imzalanmaz; cereze yalnizca 128 bit rastgele kimlik gider, veri sunucuda (Redis'te) "
    "durur. Imzalama, veriyi cerezde tasiyan tasarimlarda gerekir";

bool Contains(std::span<const std::string_view> list, std::string_view key) {
  return std::find(list.begin(), list.end(), key) != list.end();
}

// Sorts a copy of the views, so the caller's order, which decides ties in ClosestKey, stays
// untouched. Duplicates are kept.
std::string SortedList(std::span<const std::string_view> accepted) {
  std::vector<std::string_view> sorted(accepted.begin(), accepted.end());
  std::sort(sorted.begin(), sorted.end());
  std::string out;
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (i > 0) out += ", ";
    out += sorted[i];
  }
  return out;
}

}  // namespace

// Keeps two rows of the distance table: prev belongs to the first i-1 bytes of `a`, cur to the
// first i. The swap after each row leaves the finished one in prev, which is why the result is
// read there; for an empty `a` it is the initial row, giving b.size().
int EditDistance(std::string_view a, std::string_view b) {
  std::vector<int> prev(b.size() + 1);
  std::vector<int> cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = static_cast<int>(j);
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = static_cast<int>(i);
    for (size_t j = 1; j <= b.size(); ++j) {
      const int cost = a[i - 1] == b[j - 1] ? 0 : 1;
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
    }
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

std::optional<std::string_view> ClosestKey(std::string_view key,
                                           std::span<const std::string_view> accepted) {
  // Short keys get little room: one byte allows 1 edit, "prot" allows 4/3+1 = 2, just enough to
  // reach "port".
  const int bound = static_cast<int>(key.size() / 3) + 1;
  std::optional<std::string_view> best;
  int best_distance = 0;
  for (std::string_view candidate : accepted) {
    const int d = EditDistance(key, candidate);
    if (d > bound) continue;
    // The strict comparison keeps the earlier candidate on a tie. The result is a view into the
    // storage behind `accepted`, which must outlive it.
    if (!best || d < best_distance) {
      best = candidate;
      best_distance = d;
    }
  }
  if (best && best->empty()) return std::nullopt;  // an empty key is no suggestion
  return best;
}

std::optional<std::string_view> RefusedKeyExplanation(std::string_view key) {
  if (std::find(kRefusedKeys.begin(), kRefusedKeys.end(), key) == kRefusedKeys.end()) {
    return std::nullopt;
  }
  return kRefusedExplanation;
}

std::optional<std::string> OptionKeysFault(std::string_view name,
                                           std::span<const std::string_view> keys,
                                           std::span<const std::string_view> accepted) {
  for (std::string_view key : keys) {
    // Acceptance is tested first, so a function may list a refused key such as "secret" and have
    // it pass.
    if (Contains(accepted, key)) continue;
    if (auto why = RefusedKeyExplanation(key)) {
      return base::Sprintf("%s: %q ayari yoktur \u2014 %s", name, key, *why);
    }
    if (auto near = ClosestKey(key, accepted)) {
      return base::Sprintf("%s: bilinmeyen ayar %q; %q mi demek istediniz?", name, key, *near);
    }
    return base::Sprintf("%s: bilinmeyen ayar %q (gecerli ayarlar: %s)", name, key,
                         SortedList(accepted));
  }
  return std::nullopt;
}

}  // namespace tavik::stdlib

// Parsed scripts kept by their exact text: the web connector sends the same script with new
// parameters on every request, and parameters stay apart from the tree, so one parse serves
// every later run of that text.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "kovra/kovql/ast.h"

namespace kovra::query {

// The statements of one script, shared read-only by every run of its text.
using ParsedScript = std::shared_ptr<const std::vector<kovql::Statement>>;

// A bounded, thread-safe map from script text to its parse; failures are never kept, so an
// error is always the parser's own for that text.
class ParseCache {
 public:
  // A tree takes up to ~100 bytes per byte of text (a list of one-digit numbers), so the worst
  // case stays near 25 MiB; longer scripts (bulk inserts) are parsed on every run.
  static constexpr size_t kMaxEntries = 128;
  static constexpr size_t kMaxText = 2048;

  explicit ParseCache(size_t max_entries = kMaxEntries, size_t max_text = kMaxText)
      : max_entries_(max_entries), max_text_(max_text) {}

  // The statements of `text`, from the cache or freshly parsed.
  tavik::base::Result<ParsedScript> Get(std::string_view text);
  size_t Size() const;

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  const size_t max_entries_;
  const size_t max_text_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, ParsedScript, Hash, std::equal_to<>> map_;
  std::deque<std::string_view> order_;  // keys of map_ oldest first; node keys do not move
};

}  // namespace kovra::query

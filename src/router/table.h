#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/result.h"
#include "router/path.h"
#include "router/pattern.h"

namespace tavik::router {

// Marks the error of adding a pattern twice, so callers can recognise it.
struct DuplicatePattern : base::ErrorDetail {};

// The fixed error "bu url yolu zaten tanimli", wrapped by Table::Add's duplicate error.
const base::Error& ErrDuplicate();

// True when `err` is, or wraps, ErrDuplicate().
inline bool IsDuplicate(const base::Error& err) { return err.As<DuplicatePattern>() != nullptr; }

// True when pattern `a` is tried before `b`: no wild before wild, then more literal segments,
// then more segments. Patterns equal on all three keep the order they were added in.
bool MoreSpecific(const Pattern& a, const Pattern& b);

// The compiled pattern of `text`, shared by every table and thread that adds the same text: every
// request's run adds its routes again. Thread-safe; bounded, so that patterns made from request
// data cannot grow it without end (past the bound a pattern is compiled per use).
base::Result<std::shared_ptr<const Pattern>> SharedPattern(std::string_view text);

// Route handlers under compiled patterns, tried from the most to the least specific. Adding only
// appends; the order is settled on first use, so N adds cost O(N log N). One table belongs to
// one thread at a time.
template <class Handler>
class Table {
 public:
  struct Found {
    const Handler* handler;  // valid until the table changes
    Params params;
  };

  // Fails with Compile's message for a bad pattern, with ErrDuplicate for one already added.
  base::Status Add(std::string_view pattern, Handler handler) {
    auto compiled = SharedPattern(pattern);
    if (!compiled.ok()) return compiled.error();
    const std::string& raw = (*compiled)->Raw();
    if (Has(raw)) return base::Errorf("%w: %s", ErrDuplicate(), raw);
    entries_.push_back(Entry{std::move(*compiled), std::move(handler)});
    if (!seen_.empty()) {
      seen_.insert(raw);
    } else if (entries_.size() > kScanned) {
      for (const Entry& e : entries_) seen_.insert(e.pattern->Raw());
    }
    settled_ = false;
    return {};
  }

  // The first route in match order for `path`, with its captured parameters.
  std::optional<Found> Match(const Path& path) const {
    Settle();
    const std::string_view text = path.text();
    const PathParts parts = SplitPath(text);
    Params params;
    for (const Entry& e : entries_) {
      if (!e.pattern->CouldMatch(parts.size())) continue;
      if (e.pattern->MatchSplit(text, parts, &params)) return Found{&e.handler, std::move(params)};
    }
    return std::nullopt;
  }

  size_t Len() const { return entries_.size(); }

  // The canonical pattern texts in match order.
  std::vector<std::string> Patterns() const {
    Settle();
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (const Entry& e : entries_) out.push_back(e.pattern->Raw());
    return out;
  }

 private:
  struct Entry {
    std::shared_ptr<const Pattern> pattern;
    Handler handler;
  };
  // Whether a route of this canonical pattern is in the table.
  bool Has(const std::string& raw) const {
    if (!seen_.empty()) return seen_.contains(raw);
    for (const Entry& e : entries_) {
      if (e.pattern->Raw() == raw) return true;
    }
    return false;
  }
  void Settle() const {
    if (settled_) return;
    const auto before = [](const Entry& a, const Entry& b) {
      return MoreSpecific(*a.pattern, *b.pattern);
    };
    if (entries_.size() <= kScanned) {
      // The few routes of most apps, settled again by every run: sorted in place by insertion,
      // which keeps equals in order as stable_sort does, without its buffer.
      for (size_t i = 1; i < entries_.size(); ++i) {
        if (!before(entries_[i], entries_[i - 1])) continue;
        Entry moving = std::move(entries_[i]);
        size_t j = i;
        for (; j > 0 && before(moving, entries_[j - 1]); --j) {
          entries_[j] = std::move(entries_[j - 1]);
        }
        entries_[j] = std::move(moving);
      }
    } else {
      std::stable_sort(entries_.begin(), entries_.end(), before);
    }
    settled_ = true;
  }

  // Every run adds its routes again: up to this many, a duplicate is found by looking through
  // them, which costs less than keeping a set; past it, by the set of their patterns.
  static constexpr size_t kScanned = 16;

  mutable std::vector<Entry> entries_;
  mutable bool settled_ = true;
  std::unordered_set<std::string> seen_;  // empty up to kScanned routes
};

}  // namespace tavik::router

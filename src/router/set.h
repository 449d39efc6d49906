#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/result.h"
#include "router/pattern.h"

namespace tavik::router {

// Marks the error of adding a pattern twice, so callers can recognise it.
struct DuplicatePattern : base::ErrorDetail {};

// The fixed error "bu url yolu zaten tanimli", wrapped by Set::Add's duplicate error.
const base::Error& ErrDuplicate();

// True when `err` is, or wraps, ErrDuplicate().
inline bool IsDuplicate(const base::Error& err) { return err.As<DuplicatePattern>() != nullptr; }

// True when pattern `a` is tried before `b`: no wild before wild, then more literal segments,
// then more segments. Patterns equal on all three keep the order they were added in.
bool MoreSpecific(const Pattern& a, const Pattern& b);

// Route handlers under compiled patterns, kept from the most to the least specific.
template <class Handler>
class Set {
 public:
  struct Found {
    const Handler* handler;
    Params params;
  };

  base::Status Add(std::string_view pattern, Handler handler) {
    base::Result<Pattern> compiled = Compile(pattern);
    if (!compiled.ok()) return compiled.error();
    if (seen_.contains(compiled->Raw()))
      return base::Errorf("%w: %s", ErrDuplicate(), compiled->Raw());
    seen_.insert(compiled->Raw());
    entries_.push_back(Entry{std::move(*compiled), std::move(handler)});
    std::stable_sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
      return MoreSpecific(a.pattern, b.pattern);
    });
    return {};
  }

  // The first entry in order whose pattern matches `path`, with its captured parameters.
  std::optional<Found> Match(std::string_view path) const {
    std::string storage;
    const std::string_view normalized = CanonicalInto(path, storage);
    const PathParts parts = SplitPath(normalized);
    Params params;
    for (const Entry& e : entries_) {
      if (!e.pattern.CouldMatch(parts.size())) continue;
      if (e.pattern.MatchSplit(normalized, parts, &params))
        return Found{&e.handler, std::move(params)};
    }
    return std::nullopt;
  }

  size_t Len() const { return entries_.size(); }

  // The normalized pattern texts in match order.
  std::vector<std::string> Patterns() const {
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (const Entry& e : entries_) out.push_back(e.pattern.Raw());
    return out;
  }

 private:
  struct Entry {
    Pattern pattern;
    Handler handler;
  };
  std::vector<Entry> entries_;
  std::unordered_set<std::string> seen_;
};

}  // namespace tavik::router

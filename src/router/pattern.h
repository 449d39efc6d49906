#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "router/path.h"

namespace tavik::router {

// Captured parameters of a matched path: name to the path's own (undecoded) text.
using Params = std::map<std::string, std::string>;

// One piece of a pattern between slashes: a literal, a parameter (:name) or the final wild (*name).
struct Segment {
  std::string literal;
  std::string name;
  bool wild = false;
};

// A compiled URL pattern such as /users/:id or /files/*rest; matching needs no regex.
class Pattern {
 public:
  // The pattern text, read as CanonicalPath reads a path.
  const std::string& Raw() const { return raw_; }
  const std::vector<Segment>& Segments() const { return segments_; }
  // Names of the parameter and wild segments, in pattern order.
  std::vector<std::string> Params() const;
  // Number of literal segments.
  int Literals() const { return literals_; }
  bool HasWild() const { return wild_; }
  // Whether a path of `parts` parts could match at all (a cheap test before MatchSplit).
  bool CouldMatch(size_t parts) const { return wild_ ? parts + 1 >= count_ : parts == count_; }

  // Matches a request path.
  std::optional<router::Params> Match(const Path& path) const;
  // Matches a canonical path split by SplitPath; fills `params` when not null.
  bool MatchSplit(std::string_view normalized, const PathParts& parts,
                  router::Params* params) const;

 private:
  friend base::Result<Pattern> Compile(std::string_view text);
  std::string raw_;
  std::vector<Segment> segments_;
  size_t count_ = 0;  // segments_.size(), kept for the hot path
  int literals_ = 0;
  bool wild_ = false;
};

base::Result<Pattern> Compile(std::string_view text);

}  // namespace tavik::router

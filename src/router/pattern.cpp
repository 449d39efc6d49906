/*
 * Turns pattern text into segments and matches request paths against them. Compile makes the text
 * canonical, splits it and rejects malformed parameters, and MatchSplit relies on the shape this
 * leaves: literals have an empty name, and a wild segment stands last. Match wraps MatchSplit for
 * a path that has not been split yet.
 */
#include "router/pattern.h"

#include "base/format.h"
#include "base/utf8.h"

namespace tavik::router {

base::Result<Pattern> Compile(std::string_view text) {
  // Tested before CanonicalPath, which would read blank text as "/" and so yield the root pattern.
  if (base::TrimSpace(text).empty()) return base::Error("url yolu bos olamaz");
  Pattern p;
  p.raw_ = CanonicalPath(text);
  // The root has no segments, so it must leave before back() is called below.
  if (p.raw_ == "/") return p;
  const PathParts parts = SplitPath(p.raw_);
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string_view part = parts[i];
    Segment seg;
    if (!part.empty() && (part.front() == ':' || part.front() == '*')) {
      seg.name = std::string(part.substr(1));
      seg.wild = part.front() == '*';
      if (seg.name.empty()) return base::Errorf("%s: parametre adi bos olamaz", p.raw_);
      if (seg.wild && i + 1 != parts.size()) {
        return base::Errorf("%s: '*%s' yalnizca desenin sonunda olabilir", p.raw_, seg.name);
      }
    } else {
      seg.literal = std::string(part);
      ++p.literals_;
    }
    p.segments_.push_back(std::move(seg));
  }
  p.count_ = p.segments_.size();
  p.wild_ = p.segments_.back().wild;
  return p;
}

std::vector<std::string> Pattern::Params() const {
  std::vector<std::string> names;
  for (const Segment& s : segments_) {
    if (!s.name.empty()) names.push_back(s.name);
  }
  return names;
}

bool Pattern::MatchSplit(std::string_view normalized, const PathParts& parts,
                         router::Params* params) const {
  if (segments_.empty()) {
    if (normalized != "/") return false;
    if (params != nullptr) params->clear();
    return true;
  }
  // Counts first: without a wild segment the path needs exactly one part per segment.
  if (!CouldMatch(parts.size())) return false;
  // Literals first, so a failing pattern costs no allocation.
  size_t i = 0;
  for (; i < segments_.size(); ++i) {
    const Segment& s = segments_[i];
    if (s.wild) break;
    if (i >= parts.size()) return false;
    if (s.name.empty() ? parts[i] != s.literal : parts[i].empty()) return false;
  }
  const bool wild = i < segments_.size();
  if (!wild && parts.size() != segments_.size()) return false;
  if (params == nullptr) return true;
  // Reached after the whole pattern has matched, so a failed match leaves the caller's `params`
  // untouched.
  params->clear();
  // A repeated name keeps its last value: "/:a/:a" on "/1/2" gives a = "2".
  for (size_t k = 0; k < i; ++k) {
    if (!segments_[k].name.empty()) (*params)[segments_[k].name] = std::string(parts[k]);
  }
  if (wild) {
    std::string rest;
    for (size_t k = i; k < parts.size(); ++k) {
      if (k > i) rest.push_back('/');
      rest.append(parts[k]);
    }
    (*params)[segments_[i].name] = std::move(rest);
  }
  return true;
}

std::optional<router::Params> Pattern::Match(const Path& path) const {
  router::Params params;
  if (!MatchSplit(path.text(), SplitPath(path.text()), &params)) return std::nullopt;
  return params;
}

}  // namespace tavik::router

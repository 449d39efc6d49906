#include "router/pattern.h"

#include "base/format.h"
#include "base/utf8.h"

namespace tavik::router {

namespace {

// Strips every leading and trailing slash of `s`.
std::string_view StripSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

bool DotPart(std::string_view part) { return part == "." || part == ".."; }

// Whether a path stripped at both ends has a part that reading would drop or resolve.
bool HasOddPart(std::string_view rest) {
  for (size_t at = 0;;) {
    const size_t slash = rest.find('/', at);
    const std::string_view part = rest.substr(at, slash - at);
    if (part.empty() || DotPart(part)) return true;
    if (slash == std::string_view::npos) return false;
    at = slash + 1;
  }
}

// The parts of `rest` with empty and "." parts dropped and each ".." resolved; then white space
// at both ends of the whole taken away, which can leave a new odd part at an end ("a/. " reads
// "a/."), resolved in turn.
PathParts CleanParts(std::string_view rest) {
  PathParts parts;
  for (size_t at = 0;;) {
    const size_t slash = rest.find('/', at);
    const std::string_view part = rest.substr(at, slash - at);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  while (!parts.empty()) {
    parts.front() = base::TrimLeftSpace(parts.front());
    parts.back() = base::TrimRightSpace(parts.back());
    if (parts.front().empty() || DotPart(parts.front())) {
      parts.erase(parts.begin());  // nothing lies above the first part for ".." to take
    } else if (parts.back().empty() || parts.back() == ".") {
      parts.pop_back();
    } else if (parts.back() == "..") {
      parts.pop_back();
      if (!parts.empty()) parts.pop_back();
    } else {
      break;
    }
  }
  return parts;
}

}  // namespace

std::string_view CanonicalInto(std::string_view path, std::string& storage) {
  // White space and "/" go from both ends until neither is left.
  std::string_view rest = path;
  for (size_t before = rest.size() + 1; rest.size() != before;) {
    before = rest.size();
    rest = StripSlashes(base::TrimSpace(rest));
  }
  if (rest.empty()) return "/";
  if (HasOddPart(rest)) {
    const PathParts parts = CleanParts(rest);
    storage.clear();
    if (parts.empty()) return "/";
    for (const std::string_view part : parts) {
      storage.push_back('/');
      storage.append(part);
    }
    return storage;
  }
  if (rest.data() != path.data() && rest.data()[-1] == '/') {
    return {rest.data() - 1, rest.size() + 1};
  }
  storage.clear();
  storage.reserve(rest.size() + 1);
  storage.push_back('/');
  storage.append(rest);
  return storage;
}

std::string CanonicalPath(std::string_view path) {
  std::string storage;
  return std::string(CanonicalInto(path, storage));
}

PathParts SplitPath(std::string_view normalized) {
  PathParts parts;
  std::string_view rest = StripSlashes(normalized);
  if (rest.empty()) return parts;
  while (true) {
    const size_t slash = rest.find('/');
    parts.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return parts;
}

base::Result<Pattern> Compile(std::string_view text) {
  if (base::TrimSpace(text).empty()) return base::Error("url yolu bos olamaz");
  Pattern p;
  p.raw_ = CanonicalPath(text);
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
  params->clear();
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

std::optional<router::Params> Pattern::Match(std::string_view path) const {
  std::string storage;
  const std::string_view normalized = CanonicalInto(path, storage);
  router::Params params;
  if (!MatchSplit(normalized, SplitPath(normalized), &params)) return std::nullopt;
  return params;
}

}  // namespace tavik::router

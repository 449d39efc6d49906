#include "router/pattern.h"

#include "base/format.h"
#include "base/utf8.h"

namespace tavik::router {

std::string Normalize(std::string_view path) {
  std::string_view s = base::TrimSpace(path);
  if (s.empty()) return "";
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  if (s.empty()) return "/";
  std::string out;
  out.reserve(s.size() + 1);
  if (s.front() != '/') out.push_back('/');
  out.append(s);
  return out;
}

namespace {

// Strips every leading and trailing slash of `s`.
std::string_view StripSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

std::vector<std::string_view> SplitPath(std::string_view normalized) {
  std::vector<std::string_view> parts;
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
  Pattern p;
  p.raw_ = Normalize(text);
  if (p.raw_.empty()) return base::Error("url yolu bos olamaz");
  if (p.raw_ == "/") return p;
  const std::vector<std::string_view> parts = SplitPath(p.raw_);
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
  return p;
}

std::vector<std::string> Pattern::Params() const {
  std::vector<std::string> names;
  for (const Segment& s : segments_) {
    if (!s.name.empty()) names.push_back(s.name);
  }
  return names;
}

bool Pattern::MatchSplit(std::string_view normalized, const std::vector<std::string_view>& parts,
                         router::Params* params) const {
  if (segments_.empty()) {
    if (normalized != "/") return false;
    if (params != nullptr) params->clear();
    return true;
  }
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
  const std::string normalized = Normalize(path);
  router::Params params;
  if (!MatchSplit(normalized, SplitPath(normalized), &params)) return std::nullopt;
  return params;
}

}  // namespace tavik::router

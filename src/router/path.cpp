#include "router/path.h"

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

// Whether `path` reads as itself: "/" alone, or "/" and parts none of which is empty, "." or
// "..", with a printable ASCII character other than "/" at both ends (white space there would
// go, and so would a Unicode space). Most requests' paths are.
bool ReadsAsItself(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  if (path.size() == 1) return true;
  const auto plain = [](char c) { return c > ' ' && c < 0x7f && c != '/'; };
  return plain(path[1]) && plain(path.back()) && !HasOddPart(path.substr(1));
}

}  // namespace

std::string_view CanonicalInto(std::string_view path, std::string& storage) {
  if (ReadsAsItself(path)) return path;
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
  const std::string_view canonical = CanonicalInto(path, storage);
  if (canonical.data() == storage.data()) return storage;
  return std::string(canonical);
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

}  // namespace tavik::router

#pragma once

#include <boost/container/small_vector.hpp>
#include <string>
#include <string_view>

namespace tavik::router {

// The one reading of a path that every matcher uses (routes and their patterns, before hooks,
// rate limits, static mounts, and the request value's `path`), so that no spelling of a path
// reaches a route or a file past a rule written for it: white space and "/" dropped from both
// ends, empty and "." parts dropped, a ".." part taking away the part before it (nothing above
// the root), and one "/" put in front (a blank path reads as "/"). So "//a//b/", "/a/./b",
// "/a/x/../b" and " /a/b " are all "/a/b". Reading it again changes nothing.
std::string CanonicalPath(std::string_view path);
// CanonicalPath without a copy where none is needed: the result views `path` or `storage`.
std::string_view CanonicalInto(std::string_view path, std::string& storage);

// A request path read once (CanonicalPath) and handed to every matcher of the request: routes,
// before hooks, rate limits and static mounts take this type, so none reads the path otherwise.
class Path {
 public:
  explicit Path(std::string_view text) : text_(CanonicalPath(text)) {}
  const std::string& text() const { return text_; }
  bool operator==(std::string_view other) const { return text_ == other; }

 private:
  std::string text_;
};

// The parts of a path between slashes; most paths fit without a heap allocation.
using PathParts = boost::container::small_vector<std::string_view, 16>;

// Splits a canonical path into its parts between slashes; "/" gives none.
PathParts SplitPath(std::string_view normalized);

}  // namespace tavik::router

#pragma once

#include <string>
#include <vector>

#include "router/path.h"

namespace tavik::router {

// Which request paths a before hook or a rate limit covers: `skip` excludes, `paths` (when any)
// includes, each by equality or by prefix on a segment boundary. Rules are read as paths are
// (CanonicalPath), so a rule covers every spelling of the paths whose routes it names: "//admin",
// "/admin/" and "/x/../admin" are "/admin" to a rule as to a route.
class PathRule {
 public:
  PathRule() = default;
  PathRule(std::vector<std::string> paths, std::vector<std::string> skip);
  bool Applies(const Path& path) const;

 private:
  std::vector<std::string> paths_;
  std::vector<std::string> skip_;
};

}  // namespace tavik::router

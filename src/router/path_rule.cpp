#include "router/path_rule.h"

namespace tavik::router {

namespace {

// The path equals the rule, or continues it after a "/". Both are canonical, so only the rule
// "/" ends in "/", and it covers every path.
bool Covers(std::string_view path, std::string_view rule) {
  if (path == rule) return true;
  if (rule.ends_with('/')) rule.remove_suffix(1);
  return path.size() > rule.size() && path.starts_with(rule) && path[rule.size()] == '/';
}

std::vector<std::string> Canonical(std::vector<std::string> rules) {
  for (std::string& r : rules) r = CanonicalPath(r);
  return rules;
}

}  // namespace

PathRule::PathRule(std::vector<std::string> paths, std::vector<std::string> skip)
    : paths_(Canonical(std::move(paths))), skip_(Canonical(std::move(skip))) {}

bool PathRule::Applies(const Path& request_path) const {
  const std::string_view path = request_path.text();
  for (const std::string& s : skip_) {
    if (Covers(path, s)) return false;
  }
  if (paths_.empty()) return true;
  for (const std::string& p : paths_) {
    if (Covers(path, p)) return true;
  }
  return false;
}

}  // namespace tavik::router

#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/result.h"
#include "router/pattern.h"
#include "runtime/context.h"
#include "runtime/value.h"

namespace tavik::web {

// The routes of one run: patterns with their handlers (functions or page-file paths), tried in
// the router's specificity order. Adding only appends; the order is settled once, on first use,
// so N adds cost O(N log N). Compiled patterns are shared by every run through their text.
class RouteTable {
 public:
  struct Match {
    runtime::Value handler;
    router::Params params;
  };

  // Fails with the router's message for a bad or duplicate pattern.
  base::Status Add(std::string_view pattern, runtime::Value handler);
  size_t Len() const { return entries_.size(); }
  // Normalised patterns in match order.
  std::vector<std::string> Paths() const;
  // The first route in match order for `path`, read as router::CanonicalPath reads it.
  std::optional<Match> Find(std::string_view path) const;

 private:
  struct Entry {
    std::shared_ptr<const router::Pattern> pattern;
    runtime::Value handler;
  };
  void Settle() const;

  mutable std::vector<Entry> entries_;
  mutable bool settled_ = true;
  std::unordered_set<std::string> seen_;
};

// The http_server_routes object: add, length, paths, create_sitemap.
runtime::Value NewRouteTable();
// The table of an http_server_routes object, or null.
const RouteTable* RouteTableOf(const runtime::Value& routes);

// The path the road routes by: the request's path when not blank, else "/".
std::string RoutePath(const runtime::Value& request);

// Matches `path` in the server's routes and runs the handler; false when no route matched.
base::Result<bool> DispatchRoute(const runtime::Context& ctx, const runtime::Value& server,
                                 const runtime::Value& request, std::string_view path);

// The sitemap XML of the fixed routes and the number of locations in it.
std::pair<std::string, int64_t> Sitemap(const RouteTable& table, std::string_view base_url,
                                        const std::unordered_set<std::string>& skip);

}  // namespace tavik::web

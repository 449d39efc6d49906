#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/result.h"
#include "router/path.h"
#include "router/table.h"
#include "runtime/context.h"
#include "runtime/value.h"

namespace tavik::road {

// The routes of one run: handlers are functions or page-file paths.
using Routes = router::Table<runtime::Value>;

// The http_server_routes object: add, length, paths, create_sitemap.
runtime::Value NewRoutesObject();
// The routes of an http_server_routes object, or null.
const Routes* RoutesOf(const runtime::Value& routes);

// The path the road routes by: the request's path when not blank, else "/".
std::string RoutePath(const runtime::Value& request);

// Matches `path` in the server's routes and runs the handler; false when no route matched.
base::Result<bool> DispatchRoute(const runtime::Context& ctx, const runtime::Value& server,
                                 const runtime::Value& request, const router::Path& path);

// The sitemap XML of the fixed routes and the number of locations in it.
std::pair<std::string, int64_t> Sitemap(const Routes& table, std::string_view base_url,
                                        const std::unordered_set<std::string>& skip);

}  // namespace tavik::road

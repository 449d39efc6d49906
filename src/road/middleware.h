#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "router/path.h"
#include "runtime/context.h"
#include "runtime/instance.h"
#include "runtime/value.h"
#include "websec/cors.h"
#include "websec/proxy.h"
#include "websec/rate_limit.h"

namespace tavik::road {

// The middleware settings of one run's http_server object, made by its configuration methods.
struct MiddlewareConfig {
  std::mutex mu;
  std::optional<websec::ProxyTrust> trust;
  std::optional<std::map<std::string, std::string>> headers;
  std::optional<websec::CorsConfig> cors;
  std::vector<websec::RateLimitConfig> limiters;
};

// The server's settings, made and stored in its hidden field on first use.
MiddlewareConfig& MiddlewareOf(const runtime::Value& server);

// Whether a connection's peer address (without its port) is a proxy that the server's
// trust_proxy names, read from the settings as they stand when asked (hop counting names no
// address). Safe to call from any thread for as long as the predicate lives.
std::function<bool(std::string_view)> TrustedProxyCheck(const runtime::Value& server);

// The http_server methods trust_proxy, security_headers, use_cors and rate_limit.
base::Result<runtime::Value> TrustProxyFn(const runtime::Context& ctx, const runtime::Value& server,
                                          runtime::Args args);
base::Result<runtime::Value> SecurityHeadersFn(const runtime::Context& ctx,
                                               const runtime::Value& server, runtime::Args args);
base::Result<runtime::Value> UseCorsFn(const runtime::Context& ctx, const runtime::Value& server,
                                       runtime::Args args);
base::Result<runtime::Value> RateLimitFn(const runtime::Context& ctx, const runtime::Value& server,
                                         runtime::Args args);

// What the middleware decided for one request: the headers every answer carries and, when it
// answers by itself, the status and plain-text body.
struct MiddlewareAnswer {
  bool answered = false;
  int status = 0;
  std::string body;
  std::map<std::string, std::string> headers;
};

// Client address, CORS, rate limits and security headers for one request, whose path the
// limits read as `path`. A server without settings passes with nothing changed.
base::Result<MiddlewareAnswer> RunMiddleware(const runtime::Context& ctx,
                                             const runtime::Value& server,
                                             const runtime::Value& request,
                                             const router::Path& path);

// The client's address as the trusted proxies name it (the peer's without trust).
std::string ClientIP(const std::optional<websec::ProxyTrust>& trust, const runtime::Value& request);

}  // namespace tavik::road

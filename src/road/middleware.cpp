/*
 * Keeps a server object's proxy trust, CORS rules, security headers and rate limits, and applies
 * them to a request. The script-facing functions parse their arguments first, then store the
 * result under a lock in one MiddlewareConfig, which a holder instance among the server's fields
 * carries. RunMiddleware copies the settings under that lock and works on the copies: client
 * address first, then CORS, the limiters and the security headers. Its answer carries response
 * headers and, for a preflight or a refused request, the status to answer with.
 */
#include "road/middleware.h"

#include <memory>

#include "base/utf8.h"
#include "runtime/array.h"
#include "runtime/func.h"
#include "runtime/object.h"
#include "stdlib/args.h"
#include "stdlib/security.h"

namespace tavik::road {

namespace {

using runtime::Args;
using runtime::Context;
using runtime::Value;
using runtime::ValueKind;

// The leading space is part of the key: FindMiddleware, MiddlewareOf and TrustedProxyCheck must
// all use this exact text.
constexpr std::string_view kField = " middleware";
constexpr std::string_view kClass = "http_server_middleware";

bool IsText(const Value& v) { return v.is(ValueKind::Str) || v.is(ValueKind::Raw); }

// Gives an empty string when the request is no instance, the field is missing or its value is not
// text, so callers cannot tell these cases from an empty field.
std::string TextField(const Value& request, std::string_view name) {
  const runtime::Instance* obj = request.AsInstance();
  const Value* v = obj ? obj->Fields->Get(name) : nullptr;
  return v && IsText(*v) ? std::string(v->text()) : std::string();
}

// A request header by its lower-case name, as the request value holds it.
std::string RequestHeader(const Value& request, std::string_view name) {
  const runtime::Instance* obj = request.AsInstance();
  const Value* headers = obj ? obj->Fields->Get("headers") : nullptr;
  const runtime::Object* map = headers ? headers->AsObject() : nullptr;
  const Value* v = map ? map->Get(base::ToLower(name)) : nullptr;
  return v && IsText(*v) ? std::string(v->text()) : std::string();
}

// Returns null until a setting has been stored. The class name is checked before Extra is read, so
// another value under the key counts as no settings. The pointer is borrowed from the holder.
MiddlewareConfig* FindMiddleware(const Value& server) {
  const runtime::Instance* obj = server.AsInstance();
  const Value* field = obj ? obj->Fields->Get(kField) : nullptr;
  const runtime::Instance* holder = field ? field->AsInstance() : nullptr;
  if (holder == nullptr || holder->ClassName != kClass) return nullptr;
  return holder->Extra<MiddlewareConfig>();
}

// An empty optional means no proxy is trusted. Without an argument, or with a truthy one that is
// not an object, loopback peers are trusted; a falsy one such as false turns trust off.
base::Result<std::optional<websec::ProxyTrust>> ParseProxyTrust(const Context& ctx, Args args) {
  const runtime::Object* o = args.empty() ? nullptr : args[0].AsObject();
  if (o == nullptr) {
    if (!args.empty() && !args[0].Truthy()) return std::optional<websec::ProxyTrust>();
    auto made = websec::NewProxyTrust({"127.0.0.0/8", "::1/128"});
    return made.trust;
  }
  // Only an integer `hops` is taken here; with another kind the code goes on to require `proxies`.
  // {hops: 2} gives a trust by count alone, {hops: 0} is an error.
  if (const Value* hops = o->Get("hops"); hops && hops->is(ValueKind::Int)) {
    if (hops->int_value() < 1) return ctx.Errorf("http_server.trust_proxy: hops en az 1 olmalidir");
    if (o->Get("proxies") != nullptr) {
      return ctx.Errorf("http_server.trust_proxy: 'hops' ve 'proxies' birlikte verilmez");
    }
    websec::ProxyTrust t;
    t.hops = hops->int_value();
    return std::optional<websec::ProxyTrust>(std::move(t));
  }
  const Value* proxies = o->Get("proxies");
  if (proxies == nullptr) {
    return ctx.Errorf("http_server.trust_proxy: {proxies: [...]} ya da {hops: N} bekler");
  }
  const runtime::Array* list = proxies->AsArray();
  if (list == nullptr || list->Items.empty()) {
    return ctx.Errorf("http_server.trust_proxy: 'proxies' bos olmayan bir adres dizisi olmalidir");
  }
  std::vector<std::string> entries;
  for (const Value& item : list->Items) {
    if (!IsText(item)) {
      return ctx.Errorf("http_server.trust_proxy: proxies ogeleri metin olmalidir, %s verildi",
                        item.Type().String());
    }
    entries.emplace_back(item.text());
  }
  auto made = websec::NewProxyTrust(entries);
  if (!made.trust) return ctx.Errorf("%s", made.error);
  return made.trust;
}

base::Result<websec::CorsConfig> ParseCors(const Context& ctx, Args args) {
  constexpr std::string_view fn = "http_server.use_cors";
  if (auto st = stdlib::WantArgs(ctx, fn, args, 0, 1); !st.ok()) return st.error();
  // Stands in for missing options, so that a call without arguments runs through the same checks
  // and ends at the error for missing origins.
  runtime::Object empty;
  const runtime::Object* o = &empty;
  if (!args.empty()) {
    auto got = stdlib::ArgObject(ctx, fn, args, 0);
    if (!got.ok()) return got.error();
    o = *got;
  }
  static constexpr std::string_view kKeys[] = {"origins", "methods",     "headers",
                                               "expose",  "credentials", "max_age"};
  if (auto st = stdlib::CheckKeys(ctx, fn, *o, kKeys); !st.ok()) return st.error();
  websec::CorsConfig c;
  auto origins = stdlib::StringList(ctx, *o, "origins");
  if (!origins.ok()) return origins.error();
  auto methods = stdlib::StringList(ctx, *o, "methods");
  if (!methods.ok()) return methods.error();
  auto headers = stdlib::StringList(ctx, *o, "headers");
  if (!headers.ok()) return headers.error();
  auto expose = stdlib::StringList(ctx, *o, "expose");
  if (!expose.ok()) return expose.error();
  c.origins = std::move(*origins);
  // A single "*" anywhere in the list opens the whole configuration to all origins, whatever else
  // is listed.
  for (const std::string& origin : c.origins) c.allow_all = c.allow_all || origin == "*";
  // An empty or missing list keeps the methods CorsConfig starts with; a given list replaces them
  // rather than adding to them, in upper case, so "get" is stored as "GET".
  if (!methods->empty()) {
    c.methods.clear();
    for (const std::string& m : *methods) c.methods.push_back(base::ToUpper(m));
  }
  if (!headers->empty()) c.headers = std::move(*headers);
  c.exposed = std::move(*expose);
  if (const Value* v = o->Get("credentials"); v && v->is(ValueKind::Bool)) {
    c.credentials = v->bool_value();
  }
  if (const Value* v = o->Get("max_age"); v && v->is(ValueKind::Int)) c.max_age = v->int_value();
  // Has to come after both origins and credentials are read, since only the combination is
  // refused.
  if (c.allow_all && c.credentials) {
    return ctx.Errorf(
        "http_server.use_cors: origins \"*\" ile credentials birlikte kullanilamaz; tarayici bu "
        "ikisini reddeder, izin verilen kaynaklari tek tek yazin");
  }
  if (c.origins.empty()) {
    return ctx.Errorf(
        "http_server.use_cors: origins gereklidir; izin verilecek kaynak yoksa CORS acmanin "
        "anlami yok");
  }
  return c;
}

}  // namespace

MiddlewareConfig& MiddlewareOf(const Value& server) {
  if (MiddlewareConfig* found = FindMiddleware(server)) return *found;
  auto config = std::make_shared<MiddlewareConfig>();
  // Taken before the pointer is moved into the holder; the config itself stays at the same
  // address, so the reference remains good for as long as the holder keeps it.
  MiddlewareConfig& ref = *config;
  runtime::Ref<runtime::Instance> holder = runtime::NewInstance(std::string(kClass));
  holder->SetExtra(std::move(config));
  server.AsInstance()->Fields->Set(kField, Value(holder));
  return ref;
}

std::function<bool(std::string_view)> TrustedProxyCheck(const Value& server) {
  // Creates the holder if there is none yet, which is what lets the next line dereference the
  // field without a check.
  MiddlewareOf(server);
  const runtime::Instance* holder = server.AsInstance()->Fields->Get(kField)->AsInstance();
  // Shared ownership keeps the config alive for the returned function, which may outlast this
  // call.
  std::shared_ptr<MiddlewareConfig> config = holder->ExtraShared<MiddlewareConfig>();
  return [config](std::string_view peer) {
    // Read anew at each call, so a later change of trust made through this config takes effect
    // here too.
    const std::lock_guard lock(config->mu);
    // Trust by hop count names no addresses, so no peer can be recognised and the answer is false.
    return config->trust && config->trust->hops <= 0 && config->trust->Trusted(peer);
  };
}

base::Result<Value> TrustProxyFn(const Context& ctx, const Value& server, Args args) {
  if (auto st = stdlib::WantArgs(ctx, "http_server.trust_proxy", args, 0, 1); !st.ok()) {
    return st.error();
  }
  // Parsed before the config is touched: a call that fails leaves the earlier trust in force. A
  // successful call replaces it whole.
  auto trust = ParseProxyTrust(ctx, args);
  if (!trust.ok()) return trust.error();
  MiddlewareConfig& m = MiddlewareOf(server);
  const std::lock_guard lock(m.mu);
  m.trust = std::move(*trust);
  return server;
}

base::Result<Value> SecurityHeadersFn(const Context& ctx, const Value& server, Args args) {
  constexpr std::string_view fn = "http_server.security_headers";
  if (auto st = stdlib::WantArgs(ctx, fn, args, 0, 1); !st.ok()) return st.error();
  const runtime::Object* options = nullptr;
  if (!args.empty()) {
    auto o = stdlib::ArgObject(ctx, fn, args, 0);
    if (!o.ok()) return o.error();
    options = *o;
  }
  auto headers = stdlib::BuildSecurityHeaders(ctx, options);
  if (!headers.ok()) return headers.error();
  MiddlewareConfig& m = MiddlewareOf(server);
  const std::lock_guard lock(m.mu);
  m.headers = std::move(*headers);
  return server;
}

base::Result<Value> UseCorsFn(const Context& ctx, const Value& server, Args args) {
  auto cors = ParseCors(ctx, args);
  if (!cors.ok()) return cors.error();
  MiddlewareConfig& m = MiddlewareOf(server);
  const std::lock_guard lock(m.mu);
  m.cors = std::move(*cors);
  return server;
}

base::Result<Value> RateLimitFn(const Context& ctx, const Value& server, Args args) {
  constexpr std::string_view fn = "http_server.rate_limit";
  if (auto st = stdlib::WantArgs(ctx, fn, args, 1, 1); !st.ok()) return st.error();
  auto o = stdlib::ArgObject(ctx, fn, args, 0);
  if (!o.ok()) return o.error();
  auto limiter = websec::ParseRateLimit(ctx, **o);
  if (!limiter.ok()) return limiter.error();
  MiddlewareConfig& m = MiddlewareOf(server);
  const std::lock_guard lock(m.mu);
  // Limiters add up, unlike the other settings, where the last call wins; RunLimiters tries them
  // in the order they were added.
  m.limiters.push_back(std::move(*limiter));
  return server;
}

namespace {

// Behind a trusted proxy, the proxy's X-Forwarded-Proto says whether the client used https.
void ApplyForwardedProto(const websec::ProxyTrust& trust, const Value& request) {
  runtime::Instance* obj = request.AsInstance();
  if (obj == nullptr) return;
  const std::string remote = TextField(request, "ip");
  // With hop counting the peer's address is not checked; otherwise `ip` must still hold the
  // connecting peer, so this has to run before RunMiddleware overwrites that field.
  if (trust.hops <= 0 && !trust.Trusted(remote)) return;
  const std::string proto = RequestHeader(request, "x-forwarded-proto");
  // Only the first entry counts: "https, http" gives "https". Without a comma, find returns npos
  // and substr takes the whole text.
  const std::string_view first =
      base::TrimSpace(std::string_view(proto).substr(0, proto.find(',')));
  // Only ever raises the field to true; any other protocol leaves it as it was.
  if (base::EqualFold(first, "https")) obj->Fields->Set("secure", Value::Bool(true));
}

// The limiter pass: counts the request for every limiter that covers its path, until one
// refuses.
base::Status RunLimiters(const Context& ctx, const std::vector<websec::RateLimitConfig>& limiters,
                         const std::optional<websec::ProxyTrust>& trust, const Value& request,
                         const router::Path& path, MiddlewareAnswer& out) {
  for (const websec::RateLimitConfig& limiter : limiters) {
    if (!limiter.rule.Applies(path)) continue;
    std::string client = ClientIP(trust, request);
    // Requests without an address share one count per limiter instead of escaping the limit.
    if (client.empty()) client = "bilinmeyen";
    auto counted = limiter.store->Incr(ctx, limiter.Key(client), limiter.window);
    if (!counted.ok()) return counted.error();
    // When several limiters cover the path, each overwrites these two headers, so they describe
    // the last one counted.
    out.headers["X-RateLimit-Limit"] = std::to_string(limiter.limit);
    out.headers["X-RateLimit-Remaining"] =
        std::to_string(counted->count < limiter.limit ? limiter.limit - counted->count : 0);
    // The request that reaches the limit still passes. With a limit of 1, count 1 leaves 0
    // remaining and goes on; count 2 is refused.
    if (counted->count > limiter.limit) {
      const int64_t seconds =
          std::chrono::duration_cast<std::chrono::seconds>(counted->left).count();
      // The cast drops fractions, so 400 ms left would read 0; the floor of 1 keeps clients from
      // being told to retry at once.
      out.headers["Retry-After"] = std::to_string(seconds < 1 ? 1 : seconds);
      out.answered = true;
      out.status = limiter.status;
      out.body = limiter.message;
      // Limiters further down the list do not count a refused request, while those before this one
      // already have.
      return {};
    }
  }
  return {};
}

}  // namespace

std::string ClientIP(const std::optional<websec::ProxyTrust>& trust, const Value& request) {
  const std::string remote = TextField(request, "ip");
  // Without proxy trust the forwarded fields are ignored and the request's own `ip` stands.
  if (!trust) return remote;
  return trust->Client(remote, TextField(request, " x_forwarded_for"),
                       TextField(request, " x_real_ip"));
}

base::Result<MiddlewareAnswer> RunMiddleware(const Context& ctx, const Value& server,
                                             const Value& request, const router::Path& path) {
  MiddlewareConfig* m = FindMiddleware(server);
  if (m == nullptr) return MiddlewareAnswer{};
  std::optional<websec::ProxyTrust> trust;
  std::optional<websec::CorsConfig> cors;
  std::vector<websec::RateLimitConfig> limiters;
  std::optional<std::map<std::string, std::string>> security;
  {
    // Held only for the copying, so that the limiter stores are called without it. The copied
    // limiters still reach the same counts through `store`.
    const std::lock_guard lock(m->mu);
    trust = m->trust;
    cors = m->cors;
    limiters = m->limiters;
    security = m->headers;
  }
  if (runtime::Instance* obj = request.AsInstance(); obj && trust) {
    // The order matters: the protocol check needs the peer's address in `ip`, which the next line
    // replaces with the client's.
    ApplyForwardedProto(*trust, request);
    obj->Fields->Set("ip", runtime::NewStr(ClientIP(trust, request)));
  }

  MiddlewareAnswer out;
  const std::string method = TextField(request, "method");
  const std::string origin = RequestHeader(request, "origin");
  if (cors) {
    // An OPTIONS request without an Origin header is not a preflight and goes on to the limiters
    // like other requests.
    const bool preflight = base::EqualFold(method, "OPTIONS") && !origin.empty();
    // Assigns the whole map, so it must precede the limiters, which add their own headers to it.
    out.headers = cors->HeadersFor(origin, preflight);
    if (preflight) {
      out.answered = true;
      out.status = 204;
    }
  }
  // A preflight is already answered with 204 and uses up none of the client's allowance.
  if (!out.answered) {
    if (auto st = RunLimiters(ctx, limiters, trust, request, path, out); !st.ok()) {
      return st.error();
    }
  }
  // Applied last, so these values win over equal names set above, and preflight and rate-limit
  // answers carry them too. A store failure has already returned as an error.
  if (security) {
    for (const auto& [name, value] : *security) out.headers[name] = value;
  }
  return out;
}

}  // namespace tavik::road

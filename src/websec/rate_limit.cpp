/*
 * Counts requests per key in fixed windows and turns the script's options into a limiter
 * configuration. ParseRateLimit checks the options and picks the store: Redis when a redis object
 * is given, otherwise the one shared by the process. Both stores answer with the count including
 * the current request and the time left. Nothing here compares that count with the limit.
 */
#include "websec/rate_limit.h"

#include <charconv>
#include <cmath>
#include <functional>

#include "base/utf8.h"
#include "runtime/func.h"
#include "runtime/instance.h"
#include "runtime/object.h"
#include "stdlib/args.h"

namespace tavik::websec {

namespace {

using runtime::Context;
using runtime::Value;
using runtime::ValueKind;

// Sweeps run only inside IncrAt, so a shard that receives no requests keeps its expired entries
// until its next one.
constexpr std::chrono::seconds kSweepEvery{60};

bool IsText(const Value& v) { return v.is(ValueKind::Str) || v.is(ValueKind::Raw); }

}  // namespace

// A key maps to the same shard on each call, so that shard's lock alone makes lookup, reset and
// increment one step.
RateCount MemoryRateStore::IncrAt(const std::string& key, std::chrono::seconds window,
                                  Clock::time_point now) {
  Shard& shard = shards_[std::hash<std::string>{}(key) % kShards];
  const std::lock_guard lock(shard.mu);
  // The sweep comes before try_emplace, because a sweep after it could erase the new entry that e
  // refers to, whose expiry is not yet set.
  if (now - shard.last_sweep > kSweepEvery) {
    std::erase_if(shard.entries, [now](const auto& kv) { return kv.second.expires < now; });
    shard.last_sweep = now;
  }
  auto [it, fresh] = shard.entries.try_emplace(key);
  Entry& e = it->second;
  // The comparison is strict here and in the sweep, so the instant of expiry still belongs to the
  // old window. The reset stores 0 and the increment below makes it 1.
  if (fresh || now > e.expires) e = Entry{0, now + window};
  ++e.count;
  return RateCount{e.count, std::chrono::duration_cast<std::chrono::milliseconds>(e.expires - now)};
}

// Needs no context and returns no error; the steady clock keeps windows unaffected by changes to
// the system time.
base::Result<RateCount> MemoryRateStore::Incr(const Context&, const std::string& key,
                                              std::chrono::seconds window) {
  return IncrAt(key, window, Clock::now());
}

// Locks one shard at a time, so under concurrent increments the sum is not a snapshot of a single
// instant.
size_t MemoryRateStore::Size() const {
  size_t n = 0;
  for (const Shard& s : shards_) {
    const std::lock_guard lock(s.mu);
    n += s.entries.size();
  }
  return n;
}

MemoryRateStore& MemoryRateStore::Process() {
  static MemoryRateStore store;
  return store;
}

// INCR creates a missing key at 1. EXPIRE with NX sets a lifetime only when the key has none, so
// later requests do not extend the window. It is sent on each call, so a key left without a
// lifetime by an earlier failure still gets one.
base::Result<RateCount> RedisRateStore::Incr(const Context& ctx, const std::string& key,
                                             std::chrono::seconds window) {
  const runtime::Instance* obj = client_.AsInstance();
  Value command;
  if (obj != nullptr) {
    if (auto it = obj->Methods.find("command"); it != obj->Methods.end()) command = it->second;
  }
  if (!command.present()) return ctx.Errorf("rate_limit: redis nesnesinde command yok");
  auto call = [&](std::initializer_list<std::string_view> words) {
    std::vector<Value> args;
    for (std::string_view w : words) args.push_back(runtime::NewStr(w));
    return ctx.Call(command, args);
  };
  auto count = call({"INCR", key});
  if (!count.ok()) return count.error();
  const std::string seconds = std::to_string(window.count());
  if (auto set = call({"EXPIRE", key, seconds, "NX"}); !set.ok()) return set.error();
  auto ttl = call({"TTL", key});
  if (!ttl.ok()) return ttl.error();
  // TTL answers with whole seconds, or a negative number when the key is gone or has no expiry.
  // Those, and a reply that IntFrom reads as 0, fall back to the full window.
  const int64_t left = IntFrom(*ttl);
  return RateCount{IntFrom(*count), left > 0 ? std::chrono::seconds(left) : window};
}

// Limiters with the same store, prefix and name share one count per client; different names keep
// them apart.
std::string RateLimitConfig::Key(std::string_view client) const {
  std::string key = prefix;
  if (!name.empty()) key += name + ":";
  key += client;
  return key;
}

int64_t IntFrom(const Value& v) {
  if (v.is(ValueKind::Int)) return v.int_value();
  if (v.is(ValueKind::Float)) {
    const double f = std::trunc(v.float_value());
    // Converting a double outside the int64_t range is undefined, so the bounds stay just inside
    // it. The negated test also catches NaN, which fails both comparisons.
    if (!(f >= -9.2e18 && f <= 9.2e18)) return 0;
    return static_cast<int64_t>(f);
  }
  if (!IsText(v)) return 0;
  std::string_view t = base::TrimSpace(v.text());
  // from_chars accepts a minus sign but not a plus, so a leading plus is dropped first.
  if (t.starts_with('+')) t.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  // The whole text must be consumed: "3x" stops at the x and gives 0, as does a number too large
  // for int64_t.
  return ec == std::errc() && end == t.data() + t.size() && !t.empty() ? n : 0;
}

// Only limit is required. The other plain settings keep the defaults of RateLimitConfig when they
// are missing or of another kind; a value of the right kind but out of range is an error.
base::Result<RateLimitConfig> ParseRateLimit(const Context& ctx, const runtime::Object& o) {
  constexpr std::string_view fn = "http_server.rate_limit";
  static constexpr std::string_view kKeys[] = {"name",   "prefix", "limit", "window", "message",
                                               "status", "paths",  "skip",  "redis"};
  if (auto st = stdlib::CheckKeys(ctx, fn, o, kKeys); !st.ok()) return st.error();
  RateLimitConfig c;
  const Value* limit = o.Get("limit");
  if (limit == nullptr || !limit->is(ValueKind::Int) || limit->int_value() < 1) {
    return ctx.Errorf("http_server.rate_limit: limit sifirdan buyuk olmalidir");
  }
  c.limit = limit->int_value();
  if (const Value* w = o.Get("window"); w && w->is(ValueKind::Int)) {
    if (w->int_value() < 1) {
      return ctx.Errorf("http_server.rate_limit: window en az 1 saniye olmalidir");
    }
    c.window = std::chrono::seconds(w->int_value());
  }
  if (const Value* p = o.Get("prefix"); p && IsText(*p)) {
    const std::string_view text = p->text();
    // The characters * ? [ ] are wildcards in Redis key patterns, so a prefix without them matches
    // literally in such a pattern.
    if (text.empty() || text.find_first_of(" \t\r\n*?[]") != std::string_view::npos) {
      return ctx.Errorf(
          "http_server.rate_limit: prefix bos olamaz, bosluk ya da glob karakteri (* ? [ ]) "
          "icermemelidir");
    }
    c.prefix = std::string(text);
  }
  if (const Value* m = o.Get("message"); m && IsText(*m) && !m->text().empty()) {
    c.message = std::string(m->text());
  }
  if (const Value* n = o.Get("name"); n && IsText(*n)) {
    // Key puts ":" between name and address, so the name itself may not contain one.
    if (n->text().find_first_of(": \t\r\n") != std::string_view::npos) {
      return ctx.Errorf("http_server.rate_limit: name bosluk ya da \":\" icermemelidir");
    }
    c.name = std::string(n->text());
  }
  if (const Value* s = o.Get("status"); s && s->is(ValueKind::Int)) {
    if (s->int_value() < 400 || s->int_value() > 599) {
      return ctx.Errorf("http_server.rate_limit: status 400-599 arasinda olmalidir");
    }
    c.status = static_cast<int>(s->int_value());
  }
  auto paths = stdlib::StringList(ctx, o, "paths");
  if (!paths.ok()) return paths.error();
  auto skip = stdlib::StringList(ctx, o, "skip");
  if (!skip.ok()) return skip.error();
  c.rule = router::PathRule{std::move(*paths), std::move(*skip)};
  const Value* redis = o.Get("redis");
  if (redis != nullptr && !redis->is(ValueKind::Null)) {
    const runtime::Instance* obj = redis->AsInstance();
    if (obj == nullptr || obj->ClassName != "redis") {
      return ctx.Errorf("http_server.rate_limit: redis bir redis nesnesi olmalidir, %s verildi",
                        redis->Type().String());
    }
    c.store = std::make_shared<RedisRateStore>(*redis);
  } else {
    // The aliasing constructor with an empty owner gives a pointer that owns nothing, so dropping
    // the configuration never deletes the static store.
    c.store = std::shared_ptr<RateStore>(std::shared_ptr<RateStore>(), &MemoryRateStore::Process());
  }
  return c;
}

}  // namespace tavik::websec

/*
 * Gives scripts a Redis object whose methods share one RedisHandle. NewRedis reads the options
 * without connecting; a command then goes through Command and Connect, which takes a connection
 * from the process's pool when the handle has no open one, and its reply becomes a script value.
 * The connection stays in the handle until `close`, the end of the run that acquired it or the
 * handle's destructor gives it back. The handle's lock covers the connection and the self
 * reference, but not the round trip of a command.
 */
#include "stdlib/redis.h"

#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "interp/blocking.h"
#include "redisclient/client.h"
#include "redisclient/pool.h"
#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/instance.h"
#include "runtime/object.h"
#include "stdlib/args.h"
#include "stdlib/json.h"

namespace tavik::stdlib {

namespace {

using redisclient::Client;
using redisclient::Reply;
using runtime::Value;
using runtime::ValueKind;

// What every method of one redis object shares: fixed options, the current connection and the
// object itself, which `connect` and `set` return. The lock makes check-dial-store one step
// when several requests share the object. The object is held here rather than by those two
// methods, so that the clean-up of the run that made it can let go of it: an object that
// outlives its run (a shared service) would otherwise hold itself for ever.
struct RedisHandle {
  // Options and key are set in NewRedis before a method can reach the handle and do not change
  // afterwards, so they are read without the lock.
  redisclient::Options opts;
  redisclient::PoolKey key;
  // Guards `client` and `self`.
  std::mutex mu;
  std::shared_ptr<Client> client;
  // Closes a cycle: the object holds its methods, they hold the handle, and the handle holds the
  // object. The clean-up registered in NewRedis breaks it.
  Value self;

  RedisHandle() = default;
  RedisHandle(const RedisHandle&) = delete;
  RedisHandle& operator=(const RedisHandle&) = delete;
  // Runs when the last method or clean-up has let go, so no lock is needed. The pointer is empty
  // when nothing is connected.
  ~RedisHandle() { redisclient::Pool::Process().Release(key, std::move(client)); }

  // Copies under the lock, because the clean-up may empty `self` at the same time. After that
  // clean-up the result is an empty Value.
  Value Self() {
    std::lock_guard lock(mu);
    return self;
  }
};

using Handle = std::shared_ptr<RedisHandle>;

// Gives the handle's connection back to the process's pool when it is still `which`: a later
// connect of the same object has its own clean-up.
void ReleaseIf(RedisHandle& h, const std::weak_ptr<Client>& which) {
  std::shared_ptr<Client> mine;
  {
    std::lock_guard lock(h.mu);
    // Neither pointer ordering before the other means both have the same owner. This compares
    // without locking the weak pointer, which would add an owner just when the pool looks at
    // whether the connection is shared.
    if (h.client && !h.client.owner_before(which) && !which.owner_before(h.client)) {
      mine = std::move(h.client);
    }
  }
  // Done after the lock is dropped, so that other users of the object do not wait for the pool.
  redisclient::Pool::Process().Release(h.key, std::move(mine));
}

// Returns the handle's open connection or acquires one. The lock is held across the acquire:
// otherwise two requests that both find no connection would each get one, and the second would
// overwrite the first. The clean-up is registered only by the call that acquires, so a shared
// object's connection goes back with that run.
base::Result<std::shared_ptr<Client>> Connect(const Context& ctx, const Handle& h) {
  std::lock_guard lock(h->mu);
  if (h->client && !h->client->IsClosed()) return h->client;
  base::Result<std::shared_ptr<Client>> got = redisclient::Pool::Process().Acquire(h->opts, h->key);
  if (!got) {
    // The handle is left as it was, so the next command tries again.
    return ctx.Errorf("redis baglantisi kurulamadi (%s): %v", h->opts.Addr(), got.error());
  }
  // Stored first, so that the clean-up below can remember this very connection through a weak
  // pointer, without becoming an owner of it.
  h->client = *got;
  // The run's end hands the connection to the next run instead of closing it.
  ctx.OnClose([h, which = std::weak_ptr<Client>(h->client)] { ReleaseIf(*h, which); });
  // The caller gets a share of its own, which keeps the client alive if another request closes the
  // object meanwhile.
  return h->client;
}

// Tells a command the server answered with an error ("reddedildi", with the server's message) from
// one that failed in another way ("basarisiz"). Of the arguments, only the command word is passed
// in here, not keys or values.
base::Error RedisError(const Context& ctx, std::string_view word, const base::Error& err) {
  if (const auto* server = redisclient::AsServerError(err)) {
    return ctx.Errorf("redis %s komutu reddedildi: %s", word, server->msg);
  }
  return ctx.Errorf("redis %s komutu basarisiz: %v", word, err);
}

// Sends one command and waits for its reply. `args` must not be empty, as its first text names the
// command in errors.
base::Result<Reply> Command(const Context& ctx, const Handle& h,
                            const std::vector<std::string>& args) {
  // Only texts from here on: other requests may run code of this run during the round trip.
  interp::BlockingScope round_trip;
  base::Result<std::shared_ptr<Client>> client = Connect(ctx, h);
  if (!client) return client.error();
  // The views point into `args`, which has to stay unchanged until Do returns.
  std::vector<std::string_view> views(args.begin(), args.end());
  base::Result<Reply> reply = (*client)->Do(views);
  // A failed command is not sent again, so an INCR whose reply was lost is not repeated from here.
  // If the failure closed the connection, the next command's Connect replaces it.
  if (!reply) return RedisError(ctx, args.front(), reply.error());
  return reply;
}

// The script value of a reply; nested arrays are built from the innermost out.
Value ReplyValue(const Reply& r) {
  switch (r.kind) {
    case redisclient::Kind::kNil:
      return Value::Null();
    case redisclient::Kind::kInteger:
      return runtime::NewInt(r.integer);
    case redisclient::Kind::kStatus:
    // Both kinds become plain text, so a script cannot tell a status "OK" from a stored "OK".
    case redisclient::Kind::kBulk:
      return runtime::NewStr(r.str);
    case redisclient::Kind::kArray: {
      std::vector<Value> items;
      items.reserve(r.array.size());
      // A nil item becomes null in its place, so the answers of an MGET still line up with its
      // keys.
      for (const Reply& item : r.array) items.push_back(ReplyValue(item));
      return Value(runtime::NewArray(std::move(items)));
    }
  }
  return Value::Null();
}

// Minutes to seconds, held at the ends of the range because signed overflow is undefined. The
// largest value multiplied is 153722867280912930; one more gives the int64 maximum.
int64_t Times60(int64_t v) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 60;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min() / 60;
  if (v > kMax) return std::numeric_limits<int64_t>::max();
  if (v < kMin) return std::numeric_limits<int64_t>::min();
  return v * 60;
}

// The expiry of `set`: `lifetime` in minutes, else `seconds`, else none (0).
base::Result<int64_t> LifetimeSeconds(const Context& ctx, std::string_view name,
                                      const runtime::Object& options) {
  // A `lifetime` that is not an integer counts as absent: "5" as text with seconds 7 gives 7. An
  // integer 0 does count, and means no expiry even when `seconds` is set.
  if (const Value* v = options.Get("lifetime"); v && v->is(ValueKind::Int)) {
    if (v->int_value() < 0) return ctx.Errorf("%s: lifetime negatif olamaz", name);
    return Times60(v->int_value());
  }
  if (const Value* v = options.Get("seconds"); v && v->is(ValueKind::Int)) {
    if (v->int_value() < 0) return ctx.Errorf("%s: seconds negatif olamaz", name);
    return v->int_value();
  }
  return int64_t{0};
}

// Reads the options that have the expected kind and ignores the others without an error, so a port
// given as the text "7000" leaves the default port.
redisclient::Options ReadOptions(const runtime::Object* options) {
  redisclient::Options o;
  // No options object at all: every field keeps its default.
  if (!options) return o;
  auto text = [&](std::string_view key, std::string& out) {
    const Value* v = options->Get(key);
    if (v && (v->is(ValueKind::Str) || v->is(ValueKind::Raw))) out = std::string(v->text());
  };
  auto integer = [&](std::string_view key, int64_t& out) {
    const Value* v = options->Get(key);
    if (v && v->is(ValueKind::Int)) out = v->int_value();
  };
  text("host", o.host);
  integer("port", o.port);
  integer("db", o.db);
  text("user", o.username);
  text("username", o.username);  // wins over `user`
  text("password", o.password);
  return o;
}

// One key argument: exactly one text.
base::Result<std::string> OneKey(const Context& ctx, std::string_view name, runtime::Args args) {
  if (auto st = WantArgs(ctx, name, args, 1, 1); !st) return st.error();
  base::Result<std::string_view> key = ArgText(ctx, name, args, 0);
  if (!key) return key.error();
  // An own copy, so the key does not depend on the argument values during the round trip.
  return std::string(*key);
}

using Method = std::function<base::Result<Value>(const Context&, const Handle&, runtime::Args)>;

// Wraps a method so that it carries the handle. Each bound method is an owner, so the handle
// outlives the object if a script keeps just a method.
Value Bind(std::string name, const Handle& h, Method fn) {
  return Value(runtime::NewNative(std::move(name),
                                  [h, fn = std::move(fn)](const Context& ctx, runtime::Args args) {
                                    return fn(ctx, h, args);
                                  }));
}

// Shared by `delete` and `del`, which differ in the name their errors show. Needs at least one
// key; -1 sets no upper limit.
base::Result<Value> Delete(std::string_view name, const Context& ctx, const Handle& h,
                           runtime::Args args) {
  if (auto st = WantArgs(ctx, name, args, 1, -1); !st) return st.error();
  std::vector<std::string> cmd{"DEL"};
  // All keys are checked before anything is sent, so a bad last argument deletes nothing.
  for (size_t i = 0; i < args.size(); ++i) {
    base::Result<std::string_view> key = ArgText(ctx, name, args, i);
    if (!key) return key.error();
    cmd.emplace_back(*key);
  }
  base::Result<Reply> r = Command(ctx, h, cmd);
  if (!r) return r.error();
  // How many of the keys existed: two present and one missing give 2.
  return runtime::NewInt(r->integer);
}

// Fills the object's method table. The lambdas capture nothing and get the handle from Bind;
// arguments are checked before Command, so a wrong call fails without touching the network.
void AddMethods(runtime::Instance& obj, const Handle& h) {
  auto& m = obj.Methods;
  m["connect"] =
      Bind("redis.connect", h,
           [](const Context& ctx, const Handle& h, runtime::Args args) -> base::Result<Value> {
             if (auto st = WantArgs(ctx, "redis.connect", args, 0, 0); !st) {
               return st.error();
             }
             // Makes the connection now, so that a wrong address or password shows here and not at
             // the first command.
             if (auto c = Connect(ctx, h); !c) return c.error();
             return h->Self();
           });
  m["ping"] = Bind("redis.ping", h,
                   [](const Context& ctx, const Handle& h, runtime::Args) -> base::Result<Value> {
                     base::Result<Reply> r = Command(ctx, h, {"PING"});
                     if (!r) return r.error();
                     return runtime::NewStr(r->Text());
                   });
  m["get"] =
      Bind("redis.get", h,
           [](const Context& ctx, const Handle& h, runtime::Args args) -> base::Result<Value> {
             base::Result<std::string> key = OneKey(ctx, "redis.get", args);
             if (!key) return key.error();
             base::Result<Reply> r = Command(ctx, h, {"GET", *key});
             if (!r) return r.error();
             // A missing key gives null, which keeps it apart from a stored empty text.
             if (r->IsNil()) return Value::Null();
             return runtime::NewStr(r->Text());
           });
  m["set"] =
      Bind("redis.set", h,
           [](const Context& ctx, const Handle& h, runtime::Args args) -> base::Result<Value> {
             constexpr std::string_view kName = "redis.set";
             if (auto st = WantArgs(ctx, kName, args, 2, 3); !st) return st.error();
             base::Result<std::string_view> key = ArgText(ctx, kName, args, 0);
             if (!key) return key.error();
             int64_t seconds = 0;
             if (args.size() == 3) {
               base::Result<runtime::Object*> options = ArgObject(ctx, kName, args, 2);
               if (!options) return options.error();
               base::Result<int64_t> s = LifetimeSeconds(ctx, kName, **options);
               if (!s) return s.error();
               seconds = *s;
             }
             // The value is stored as text, so setting 5 makes a later `get` return "5" as a
             // string.
             std::vector<std::string> cmd{"SET", std::string(*key), RedisText(ctx, args[1])};
             // With 0 no EX is sent and the key has no expiry; a plain SET also drops one the key
             // had before.
             if (seconds > 0) {
               cmd.emplace_back("EX");
               cmd.push_back(std::to_string(seconds));
             }
             if (auto r = Command(ctx, h, cmd); !r) return r.error();
             return h->Self();
           });
  m["delete"] = Bind("redis.delete", h, [](const Context& ctx, const Handle& h, runtime::Args a) {
    return Delete("redis.delete", ctx, h, a);
  });
  m["del"] = Bind("redis.del", h, [](const Context& ctx, const Handle& h, runtime::Args a) {
    return Delete("redis.del", ctx, h, a);
  });
  m["has"] =
      Bind("redis.has", h,
           [](const Context& ctx, const Handle& h, runtime::Args args) -> base::Result<Value> {
             base::Result<std::string> key = OneKey(ctx, "redis.has", args);
             if (!key) return key.error();
             base::Result<Reply> r = Command(ctx, h, {"EXISTS", *key});
             if (!r) return r.error();
             return Value::Bool(r->integer > 0);
           });
  m["expire"] =
      Bind("redis.expire", h,
           [](const Context& ctx, const Handle& h, runtime::Args args) -> base::Result<Value> {
             constexpr std::string_view kName = "redis.expire";
             if (auto st = WantArgs(ctx, kName, args, 2, 2); !st) return st.error();
             base::Result<std::string_view> key = ArgText(ctx, kName, args, 0);
             if (!key) return key.error();
             base::Result<int64_t> minutes = ArgInt(ctx, kName, args, 1);
             if (!minutes) return minutes.error();
             base::Result<Reply> r =
                 Command(ctx, h, {"EXPIRE", std::string(*key), std::to_string(Times60(*minutes))});
             if (!r) return r.error();
             return Value::Bool(r->integer > 0);
           });
  m["ttl"] =
      Bind("redis.ttl", h,
           [](const Context& ctx, const Handle& h, runtime::Args args) -> base::Result<Value> {
             base::Result<std::string> key = OneKey(ctx, "redis.ttl", args);
             if (!key) return key.error();
             base::Result<Reply> r = Command(ctx, h, {"TTL", *key});
             if (!r) return r.error();
             // Redis answers -1 for a key without expiry and -2 for a missing key; both become
             // null.
             if (r->integer < 0) return Value::Null();
             return runtime::NewInt(r->integer);
           });
  m["increment"] =
      Bind("redis.increment", h,
           [](const Context& ctx, const Handle& h, runtime::Args args) -> base::Result<Value> {
             base::Result<std::string> key = OneKey(ctx, "redis.increment", args);
             if (!key) return key.error();
             // Redis counts a missing key as 0, so the first call returns 1.
             base::Result<Reply> r = Command(ctx, h, {"INCR", *key});
             if (!r) return r.error();
             return runtime::NewInt(r->integer);
           });
  m["command"] =
      Bind("redis.command", h,
           [](const Context& ctx, const Handle& h, runtime::Args args) -> base::Result<Value> {
             constexpr std::string_view kName = "redis.command";
             if (auto st = WantArgs(ctx, kName, args, 1, -1); !st) return st.error();
             base::Result<std::string_view> word = ArgText(ctx, kName, args, 0);
             if (!word) return word.error();
             // The command word must be a text; the other arguments may be of any kind and go
             // through RedisText.
             std::vector<std::string> cmd{std::string(*word)};
             for (size_t i = 1; i < args.size(); ++i) {
               cmd.push_back(RedisText(ctx, args[i]));
             }
             base::Result<Reply> r = Command(ctx, h, cmd);
             if (!r) return r.error();
             return ReplyValue(*r);
           });
  m["close"] =
      Bind("redis.close", h,
           [](const Context& ctx, const Handle& h, runtime::Args args) -> base::Result<Value> {
             if (auto st = WantArgs(ctx, "redis.close", args, 0, 0); !st) {
               return st.error();
             }
             std::shared_ptr<Client> mine;
             {
               std::lock_guard lock(h->mu);
               // Moving it out under the lock leaves the handle empty, so the clean-up from
               // Connect has nothing left to give back and the next command acquires again.
               mine = std::move(h->client);
             }
             // Given back for later use; closed unless clean and unshared.
             redisclient::Pool::Process().Release(h->key, std::move(mine));
             return Value::Null();
           });
  m["is_closed"] = Bind("redis.is_closed", h,
                        [](const Context&, const Handle& h, runtime::Args) -> base::Result<Value> {
                          std::lock_guard lock(h->mu);
                          // Also true before the first command, when there is no client to ask.
                          return Value::Bool(!h->client || h->client->IsClosed());
                        });
}

}  // namespace

std::string RedisText(const Context& ctx, const Value& v) {
  switch (v.kind()) {
    case ValueKind::Str:
    case ValueKind::Raw:
      return std::string(v.text());
    case ValueKind::Array:
    case ValueKind::Object:
    case ValueKind::Instance: {
      std::string json;
      // When encoding fails, whatever was written to `json` is dropped and the display is sent
      // instead.
      if (EncodeJSON(ctx, json, v)) return json;
      return v.Display();
    }
    default:
      return v.Display();
  }
}

// Makes the object and its handle. Nothing is dialled here, so a wrong host goes unnoticed until
// `connect` or the first command.
base::Result<Value> NewRedis(const Context& ctx, runtime::Args args) {
  if (auto st = WantArgs(ctx, "new redis", args, 0, 1); !st) return st.error();
  runtime::Object* options = nullptr;
  if (args.size() == 1) {
    base::Result<runtime::Object*> o = ArgObject(ctx, "new redis", args, 0);
    if (!o) return o.error();
    options = *o;
  }
  auto handle = std::make_shared<RedisHandle>();
  handle->opts = ReadOptions(options);
  // Computed from the finished options, so it has to follow ReadOptions; every release uses this
  // same key.
  handle->key = redisclient::Pool::Process().KeyOf(handle->opts);
  runtime::Ref<runtime::Instance> obj = runtime::NewInstance("redis");
  // These fields are what the object's display shows; user and password are not among them.
  obj->Fields->Set("host", runtime::NewStr(handle->opts.Addr()));
  obj->Fields->Set("db", runtime::NewInt(handle->opts.db));
  obj->SetExtra(handle);
  handle->self = Value(obj);
  AddMethods(*obj, handle);
  // The end of the run that made it (for a shared service: the services' close) lets go of the
  // object's hold on itself.
  ctx.OnClose([handle] {
    // Declared before the lock so that it is destroyed after it: if this was the last hold on the
    // object, its teardown runs with the mutex already released. The handle itself stays alive
    // through the capture.
    Value self;
    std::lock_guard lock(handle->mu);
    self = std::exchange(handle->self, Value());
  });
  return Value(obj);
}

}  // namespace tavik::stdlib

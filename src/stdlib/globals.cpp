/*
 * Builds the script objects that hold named values, either for the whole process or for one
 * request. Process-wide values become JSON text in GlobalEncode and go to GlobalStore, or to Redis
 * when the object has a redis provider; reads bring the text back through GlobalDecode, so a
 * script gets a new value each time. Request values skip the encoding and stay live in an object
 * that hangs on the request value. The process map is guarded by its own lock.
 */
#include "stdlib/globals.h"

#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/func.h"
#include "runtime/instance.h"
#include "runtime/object.h"
#include "stdlib/args.h"
#include "stdlib/json.h"

namespace tavik::stdlib {

namespace {

using runtime::Value;
using runtime::ValueKind;

constexpr std::string_view kRedisPrefix = "tavik:global:";

// The process-wide globals: name to JSON text. Never emptied while the process lives.
class GlobalStore {
 public:
  static GlobalStore& Get() {
    static GlobalStore store;
    return store;
  }
  // Returns a copy made under the shared lock, since a writer could change or erase the entry once
  // the lock is gone. No value means the name is unknown.
  std::optional<std::string> Read(std::string_view name) {
    std::shared_lock lock(mu_);
    auto it = values_.find(std::string(name));
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }
  void Write(std::string_view name, std::string text) {
    std::unique_lock lock(mu_);
    values_.insert_or_assign(std::string(name), std::move(text));
  }
  void Delete(std::string_view name) {
    std::unique_lock lock(mu_);
    values_.erase(std::string(name));
  }

 private:
  std::shared_mutex mu_;
  std::unordered_map<std::string, std::string> values_;
};

// The redis object in the `provider` field, or null (the process store).
runtime::Instance* Provider(const Value& globals) {
  const runtime::Instance* self = globals.AsInstance();
  if (!self) return nullptr;
  const Value* p = self->Fields->Get("provider");
  runtime::Instance* inst = p ? p->AsInstance() : nullptr;
  // Anything other than a redis instance picks the process store without an error, so a provider
  // such as {not: "redis"} is simply passed over.
  return inst && inst->ClassName == "redis" ? inst : nullptr;
}

base::Result<Value> CallRedisValue(const Context& ctx, runtime::Instance& provider,
                                   std::string_view method, std::vector<Value> args) {
  auto it = provider.Methods.find(method);
  if (it == provider.Methods.end()) return ctx.Errorf("globals: saglayicida %q yok", method);
  const Value callee = it->second;  // the call may change the method table
  return ctx.Call(callee, args);
}

// The provider is looked up on every call, so a change of the field takes effect at the next call;
// values in the former store stay there and are not copied over.
base::Status GlobalsWrite(const Context& ctx, const Value& globals, std::string_view name,
                          std::string text) {
  if (runtime::Instance* redis = Provider(globals)) {
    base::Result<Value> r =
        CallRedisValue(ctx, *redis, "set",
                       {runtime::NewStr(std::string(kRedisPrefix) + std::string(name)),
                        runtime::NewStr(std::move(text))});
    if (!r) return r.error();
    return {};
  }
  GlobalStore::Get().Write(name, std::move(text));
  return {};
}

// Has three outcomes: an error when the call fails, an empty optional when the name is unknown,
// and the text otherwise. Callers must test the result first and the optional after it.
base::Result<std::optional<std::string>> GlobalsRead(const Context& ctx, const Value& globals,
                                                     std::string_view name) {
  if (runtime::Instance* redis = Provider(globals)) {
    base::Result<Value> r = CallRedisValue(
        ctx, *redis, "get", {runtime::NewStr(std::string(kRedisPrefix) + std::string(name))});
    if (!r) return r.error();
    // A null answer from "get" is how a missing key shows; every other answer counts as found, so
    // `has` gives true for it.
    if (r->is(ValueKind::Null)) return std::optional<std::string>();
    if (r->is(ValueKind::Str) || r->is(ValueKind::Raw)) {
      return std::optional<std::string>(std::string(r->text()));
    }
    return std::optional<std::string>(std::string());
  }
  return GlobalStore::Get().Read(name);
}

base::Status GlobalsDelete(const Context& ctx, const Value& globals, std::string_view name) {
  if (runtime::Instance* redis = Provider(globals)) {
    base::Result<Value> r = CallRedisValue(
        ctx, *redis, "delete", {runtime::NewStr(std::string(kRedisPrefix) + std::string(name))});
    if (!r) return r.error();
    return {};
  }
  GlobalStore::Get().Delete(name);
  return {};
}

// The request's own store: the hidden field " globals" of the request value, made on first use;
// a fresh object on every call when the run serves no request.
runtime::Object& RequestStore(const Context& ctx, Value& keep) {
  // `keep` owns the object whose reference is returned, so the caller must keep it alive for as
  // long as it uses the store; with no request it is the sole owner.
  runtime::Instance* request = ctx.Request().AsInstance();
  if (request) {
    if (const Value* v = request->Fields->Get(" globals"); v && v->AsObject()) {
      keep = *v;
      return *keep.AsObject();
    }
  }
  keep = Value(runtime::NewObject());
  if (request) request->Fields->Set(" globals", keep);
  return *keep.AsObject();
}

using Body = std::function<base::Result<Value>(const Context&, const Value& self, runtime::Args)>;

// `name` is the method's static name as scripts see it ("globals.set"); the method is made only
// when a script reads it as a value.
void AddMethod(runtime::MethodTable& t, std::string_view method, std::string_view name, Body body) {
  t.SetLazy(method, runtime::StaticName{name}, std::move(body));
}

}  // namespace

// A script error contributes only its bare `msg`, so storing a function reads "globals: deger
// saklanamadi: json.encode func tipini yazamaz".
base::Result<std::string> GlobalEncode(const Context& ctx, const Value& v) {
  std::string text;
  if (auto st = EncodeJSON(ctx, text, v); !st) {
    return ctx.Errorf("globals: deger saklanamadi: %v",
                      runtime::AsScriptError(st.error()) ? runtime::AsScriptError(st.error())->msg
                                                         : st.error().Message());
  }
  return text;
}

// What comes back is plain data: {b: 1, a: 2} returns with its keys in ascending order, and an
// instance returns as an object of its fields, since that is all EncodeJSON wrote.
Value GlobalDecode(std::string_view text) {
  base::Result<Value> v = DecodeJSON(text);
  if (v) return *v;
  return runtime::NewStr(text);
}

Value NewGlobalsCollection() {
  runtime::Ref<runtime::Instance> obj = runtime::NewInstance("http_server_globals");
  obj->Fields->Set("provider", Value::Null());
  const Value self(obj);
  // Built once and shared by every collection, so the bodies capture nothing and must use the
  // `self` they are passed, not the one above.
  static const runtime::MethodTable::Shared kShared([](runtime::MethodTable& t) {
    t.reserve(5);
    AddMethod(t, "set", "globals.set",
              [](const Context& ctx, const Value& self, runtime::Args args) -> base::Result<Value> {
                if (auto st = WantArgs(ctx, "globals.set", args, 2, 2); !st) return st.error();
                base::Result<std::string_view> name = ArgText(ctx, "globals.set", args, 0);
                if (!name) return name.error();
                // Encoding comes before the write, so a refused value leaves the old one under
                // that name untouched.
                base::Result<std::string> text = GlobalEncode(ctx, args[1]);
                if (!text) return text.error();
                if (auto st = GlobalsWrite(ctx, self, *name, std::move(*text)); !st) {
                  return st.error();
                }
                return self;
              });
    AddMethod(t, "get", "globals.get",
              [](const Context& ctx, const Value& self, runtime::Args args) -> base::Result<Value> {
                if (auto st = WantArgs(ctx, "globals.get", args, 1, 2); !st) return st.error();
                base::Result<std::string_view> name = ArgText(ctx, "globals.get", args, 0);
                if (!name) return name.error();
                auto text = GlobalsRead(ctx, self, *name);
                if (!text) return text.error();
                // The outer result has been checked for failure; this asks whether the name
                // exists. A stored null is the text "null" and counts as found, so get("x", 7)
                // gives null for it and 7 only for an unknown name.
                if (*text) return GlobalDecode(**text);
                return args.size() == 2 ? args[1] : Value::Null();
              });
    AddMethod(t, "has", "globals.has",
              [](const Context& ctx, const Value& self, runtime::Args args) -> base::Result<Value> {
                if (auto st = WantArgs(ctx, "globals.has", args, 1, 1); !st) return st.error();
                base::Result<std::string_view> name = ArgText(ctx, "globals.has", args, 0);
                if (!name) return name.error();
                auto text = GlobalsRead(ctx, self, *name);
                if (!text) return text.error();
                return Value::Bool(text->has_value());
              });
    AddMethod(t, "delete", "globals.delete",
              [](const Context& ctx, const Value& self, runtime::Args args) -> base::Result<Value> {
                if (auto st = WantArgs(ctx, "globals.delete", args, 1, 1); !st) return st.error();
                base::Result<std::string_view> name = ArgText(ctx, "globals.delete", args, 0);
                if (!name) return name.error();
                if (auto st = GlobalsDelete(ctx, self, *name); !st) return st.error();
                return self;
              });
    // Takes over the entry of `delete`, so it must come after that one is added, and errors name
    // the long form: del() without arguments reports "globals.delete 1 parametre bekler, 0
    // verildi".
    t["del"] = t["delete"];
  });
  obj->Methods.Share(kShared);
  return self;
}

// No JSON is involved, so a function can be kept, and a later change to a stored object shows in
// the next get. Every object made here sees the same values within one request.
Value NewRequestGlobals() {
  runtime::Ref<runtime::Instance> obj = runtime::NewInstance("http_server_globals");
  const Value self(obj);
  static const runtime::MethodTable::Shared kShared([](runtime::MethodTable& t) {
    t.reserve(5);
    AddMethod(t, "set", "request.globals.set",
              [](const Context& ctx, const Value& self, runtime::Args args) -> base::Result<Value> {
                if (auto st = WantArgs(ctx, "request.globals.set", args, 2, 2); !st) {
                  return st.error();
                }
                base::Result<std::string_view> name = ArgText(ctx, "request.globals.set", args, 0);
                if (!name) return name.error();
                // When the run serves no request, the new entry goes away with `keep`, and set
                // still returns normally.
                Value keep;
                RequestStore(ctx, keep).Set(*name, args[1]);
                return self;
              });
    AddMethod(t, "get", "request.globals.get",
              [](const Context& ctx, const Value&, runtime::Args args) -> base::Result<Value> {
                if (auto st = WantArgs(ctx, "request.globals.get", args, 1, 2); !st) {
                  return st.error();
                }
                base::Result<std::string_view> name = ArgText(ctx, "request.globals.get", args, 0);
                if (!name) return name.error();
                Value keep;
                // `v` points into the store, and the return value is copied from it before `keep`
                // is destroyed.
                if (const Value* v = RequestStore(ctx, keep).Get(*name)) return *v;
                return args.size() == 2 ? args[1] : Value::Null();
              });
    AddMethod(t, "has", "request.globals.has",
              [](const Context& ctx, const Value&, runtime::Args args) -> base::Result<Value> {
                if (auto st = WantArgs(ctx, "request.globals.has", args, 1, 1); !st) {
                  return st.error();
                }
                base::Result<std::string_view> name = ArgText(ctx, "request.globals.has", args, 0);
                if (!name) return name.error();
                Value keep;
                // Tests that the entry exists, not what it holds, so a name set to null is
                // present.
                return Value::Bool(RequestStore(ctx, keep).Get(*name) != nullptr);
              });
    AddMethod(t, "delete", "request.globals.delete",
              [](const Context& ctx, const Value& self, runtime::Args args) -> base::Result<Value> {
                if (auto st = WantArgs(ctx, "request.globals.delete", args, 1, 1); !st) {
                  return st.error();
                }
                base::Result<std::string_view> name =
                    ArgText(ctx, "request.globals.delete", args, 0);
                if (!name) return name.error();
                Value keep;
                RequestStore(ctx, keep).Delete(*name);
                return self;
              });
    t["del"] = t["delete"];
  });
  obj->Methods.Share(kShared);
  return self;
}

// The request's values are not tied to this object: its `globals` looks up the current request at
// each call.
Value NewAppRequest() {
  runtime::Ref<runtime::Instance> obj = runtime::NewInstance("http_server_request");
  obj->Fields->Set("globals", NewRequestGlobals());
  return Value(obj);
}

}  // namespace tavik::stdlib

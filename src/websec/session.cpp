/*
 * Provides the script's session module as native functions that share one SessionState. Each call
 * goes through the kMembers table to a function that, apart from start, first passes Enter, which
 * requires a started session. Reads then look directly at the data or flash object, while changes
 * to them are handed to Mutate as a function. Argument and option errors are returned before any
 * such change. RegisterSessions makes this module available and adds csrf to the security module.
 */
#include "websec/session.h"

#include <vector>

#include "runtime/instance.h"
#include "stdlib/args.h"
#include "stdlib/security.h"
#include "websec/csrf.h"
#include "websec/session_config.h"
#include "websec/session_state.h"

namespace tavik::websec {

namespace {

using runtime::Args;
using runtime::Context;
using runtime::Value;
using runtime::ValueKind;

using StatePtr = std::shared_ptr<SessionState>;
using Member = base::Result<Value> (*)(const Context&, Args, SessionState&);

constexpr std::string_view kIDKey = "SESSION_ID";

// Whether the flash entry under `key` is an object holding `v`; that value, or null.
const Value* FlashValue(const SessionState& s, std::string_view key) {
  // The result points into the flash object, so callers that go on to change the flash copy the
  // value first.
  const Value* entry = s.flash->Get(key);
  const runtime::Object* e = entry ? entry->AsObject() : nullptr;
  return e ? e->Get("v") : nullptr;
}

// Checks the count, then that the session is started, and reads it when its start waited.
base::Status Enter(const Context& ctx, std::string_view name, Args args, int min, int max,
                   SessionState& s) {
  // A negative min skips the count check, so members that pass -1 accept extra arguments.
  if (min >= 0) {
    if (auto st = stdlib::WantArgs(ctx, name, args, min, max); !st) return st;
  }
  if (auto st = s.Require(ctx, name); !st) return st;
  return s.Ready(ctx);
}

// Does not use Enter, which would refuse a session that has not been started yet.
base::Result<Value> Start(const Context& ctx, Args args, SessionState& s) {
  if (auto st = stdlib::WantArgs(ctx, "session.start", args, 0, 0); !st) return st.error();
  if (auto st = s.Start(ctx); !st) return st.error();
  return runtime::NewStr(s.id);
}

base::Result<Value> ID(const Context& ctx, Args args, SessionState& s) {
  if (auto st = Enter(ctx, "session.id", args, -1, -1, s); !st) return st.error();
  return runtime::NewStr(s.id);
}

base::Result<Value> Get(const Context& ctx, Args args, SessionState& s) {
  constexpr std::string_view kName = "session.get";
  if (auto st = Enter(ctx, kName, args, 1, 2, s); !st) return st.error();
  auto key = stdlib::ArgText(ctx, kName, args, 0);
  if (!key) return key.error();
  // This key is answered from the state before the data is searched, so an entry stored under the
  // same name is not returned by get.
  if (*key == kIDKey) return runtime::NewStr(s.id);
  if (const Value* v = s.data->Get(*key)) return *v;
  // The second argument serves as the default only when no entry is found.
  return args.size() == 2 ? args[1] : Value::Null();
}

base::Result<Value> Has(const Context& ctx, Args args, SessionState& s) {
  constexpr std::string_view kName = "session.has";
  if (auto st = Enter(ctx, kName, args, 1, 1, s); !st) return st.error();
  auto key = stdlib::ArgText(ctx, kName, args, 0);
  if (!key) return key.error();
  return Value::Bool(s.data->Get(*key) != nullptr);
}

// Hands out a copy, so the script does not receive the object that the session itself works on.
base::Result<Value> All(const Context& ctx, Args args, SessionState& s) {
  if (auto st = Enter(ctx, "session.all", args, -1, -1, s); !st) return st.error();
  return Value(CopyObject(*s.data));
}

// Builds a new object on each call; setting a field on it does not change the session state.
base::Result<Value> Meta(const Context& ctx, Args args, SessionState& s) {
  if (auto st = Enter(ctx, "session.meta", args, -1, -1, s); !st) return st.error();
  auto o = runtime::NewObject();
  o->Set("id", runtime::NewStr(s.id));
  o->Set("version", runtime::NewInt(s.version));
  o->Set("created_at", runtime::NewInt(s.created_at));
  o->Set("last_activity", runtime::NewInt(s.last_activity));
  return Value(std::move(o));
}

base::Result<Value> SetFn(const Context& ctx, Args args, SessionState& s) {
  constexpr std::string_view kName = "session.set";
  if (auto st = Enter(ctx, kName, args, 2, 3, s); !st) return st.error();
  auto key = stdlib::ArgText(ctx, kName, args, 0);
  if (!key) return key.error();
  // Options are the third argument of set, the second of delete and the first of clear, hence the
  // differing index passed to WriteOptions.
  auto w = WriteOptions(ctx, kName, args, 2, s.config);
  if (!w) return w.error();
  const std::string k(*key);
  const Value& value = args[1];
  // The change is passed as a function so that Mutate decides when it is applied; only a
  // successful status leads to true.
  if (auto st = s.Mutate(ctx, *w, [&] { s.data->Set(k, value); }); !st) return st.error();
  return Value::Bool(true);
}

base::Result<Value> Delete(const Context& ctx, Args args, SessionState& s) {
  constexpr std::string_view kName = "session.delete";
  if (auto st = Enter(ctx, kName, args, 1, 2, s); !st) return st.error();
  auto key = stdlib::ArgText(ctx, kName, args, 0);
  if (!key) return key.error();
  auto w = WriteOptions(ctx, kName, args, 1, s.config);
  if (!w) return w.error();
  const std::string k(*key);
  // Presence is checked inside the change, so the answer describes the data the deletion is
  // applied to and not what was there before Mutate ran.
  bool present = false;
  auto st = s.Mutate(ctx, *w, [&] {
    present = s.data->Get(k) != nullptr;
    s.data->Delete(k);
  });
  if (!st) return st.error();
  return Value::Bool(present);
}

base::Result<Value> Clear(const Context& ctx, Args args, SessionState& s) {
  constexpr std::string_view kName = "session.clear";
  if (auto st = Enter(ctx, kName, args, -1, -1, s); !st) return st.error();
  auto w = WriteOptions(ctx, kName, args, 0, s.config);
  if (!w) return w.error();
  // Data and flash are replaced in one Mutate, so both are cleared by the same change.
  auto st = s.Mutate(ctx, *w, [&] {
    s.data = runtime::NewObject();
    s.flash = runtime::NewObject();
  });
  if (!st) return st.error();
  return Value::Bool(true);
}

base::Result<Value> Destroy(const Context& ctx, Args args, SessionState& s) {
  if (auto st = Enter(ctx, "session.destroy", args, -1, -1, s); !st) return st.error();
  if (auto st = s.Destroy(ctx); !st) return st.error();
  return Value::Bool(true);
}

base::Result<Value> Regenerate(const Context& ctx, Args args, SessionState& s) {
  constexpr std::string_view kName = "session.regenerate";
  if (auto st = Enter(ctx, kName, args, 0, 1, s); !st) return st.error();
  // Data is kept unless keep_data is the boolean false; a value of another kind leaves the default
  // in place.
  bool keep = true;
  if (!args.empty()) {
    auto options = stdlib::ArgObject(ctx, kName, args, 0);
    if (!options) return options.error();
    if (const Value* v = (*options)->Get("keep_data"); v && v->is(ValueKind::Bool)) {
      keep = v->bool_value();
    }
  }
  if (auto st = s.Regenerate(ctx, keep); !st) return st.error();
  // Read after Regenerate has succeeded, so the script gets the id the session has from then on.
  return runtime::NewStr(s.id);
}

// With two arguments it stores a value, with one it takes the value out. The choice rests on the
// argument count, so flash(key, null) still writes.
base::Result<Value> Flash(const Context& ctx, Args args, SessionState& s) {
  constexpr std::string_view kName = "session.flash";
  if (auto st = Enter(ctx, kName, args, 1, 2, s); !st) return st.error();
  auto key = stdlib::ArgText(ctx, kName, args, 0);
  if (!key) return key.error();
  const std::string k(*key);
  if (args.size() == 2) {
    const Value& value = args[1];
    auto st =
        s.Mutate(ctx, s.config.Defaults(), [&] { s.flash->Set(k, Value(FlashEntry(value, 0))); });
    if (!st) return st.error();
    return Value::Bool(true);
  }
  const Value* v = FlashValue(s, k);
  // With nothing to take, it returns without calling Mutate.
  if (!v) return Value::Null();
  // Copied before the deletion, which removes the entry that v points into.
  const Value kept = *v;
  if (auto st = s.Mutate(ctx, s.config.Defaults(), [&] { s.flash->Delete(k); }); !st) {
    return st.error();
  }
  return kept;
}

// Looks without taking: unlike flash with one argument, it leaves the entry in place.
base::Result<Value> FlashHas(const Context& ctx, Args args, SessionState& s) {
  constexpr std::string_view kName = "session.flash_has";
  if (auto st = Enter(ctx, kName, args, 1, 1, s); !st) return st.error();
  auto key = stdlib::ArgText(ctx, kName, args, 0);
  if (!key) return key.error();
  return Value::Bool(FlashValue(s, *key) != nullptr);
}

// Takes all flash values at once. With entries a and b holding 1 and 2 it returns an object with
// a: 1 and b: 2, and a second call straight after returns an empty object. Entries without a "v"
// are left out of the result.
base::Result<Value> FlashAll(const Context& ctx, Args args, SessionState& s) {
  if (auto st = Enter(ctx, "session.flash_all", args, -1, -1, s); !st) return st.error();
  auto out = runtime::NewObject();
  for (const auto& [key, entry] : s.flash->Entries()) {
    const runtime::Object* e = entry.AsObject();
    if (const Value* v = e ? e->Get("v") : nullptr) out->Set(key, *v);
  }
  // The flash is replaced only when something was collected, so a call that finds no values causes
  // no Mutate.
  if (out->Len() > 0) {
    auto st = s.Mutate(ctx, s.config.Defaults(), [&] { s.flash = runtime::NewObject(); });
    if (!st) return st.error();
  }
  return Value(std::move(out));
}

// Writes each flash value again as a new entry, in the same form flash uses when storing. The
// values are not returned.
base::Result<Value> Reflash(const Context& ctx, Args args, SessionState& s) {
  if (auto st = Enter(ctx, "session.reflash", args, -1, -1, s); !st) return st.error();
  auto st = s.Mutate(ctx, s.config.Defaults(), [&] {
    // Walks the list of keys instead of the entries, because the loop writes to the flash object
    // as it goes.
    for (const std::string& key : s.flash->Keys()) {
      if (const Value* v = FlashValue(s, key)) {
        // Copied first, because Set replaces the entry that v points into.
        const Value value = *v;
        s.flash->Set(key, Value(FlashEntry(value, 0)));
      }
    }
  });
  if (!st) return st.error();
  return Value::Bool(true);
}

// Does for one key what reflash does for all. It returns false, without calling Mutate, when the
// key holds no flash value.
base::Result<Value> KeepFlash(const Context& ctx, Args args, SessionState& s) {
  constexpr std::string_view kName = "session.keep_flash";
  if (auto st = Enter(ctx, kName, args, 1, 1, s); !st) return st.error();
  auto key = stdlib::ArgText(ctx, kName, args, 0);
  if (!key) return key.error();
  const Value* v = FlashValue(s, *key);
  if (!v) return Value::Bool(false);
  const Value value = *v;
  const std::string k(*key);
  auto st =
      s.Mutate(ctx, s.config.Defaults(), [&] { s.flash->Set(k, Value(FlashEntry(value, 0))); });
  if (!st) return st.error();
  return Value::Bool(true);
}

base::Result<Value> Lock(const Context& ctx, Args args, SessionState& s) {
  if (auto st = Enter(ctx, "session.lock", args, -1, -1, s); !st) return st.error();
  if (auto st = s.Lock(ctx); !st) return st.error();
  return Value::Bool(true);
}

base::Result<Value> Unlock(const Context& ctx, Args args, SessionState& s) {
  if (auto st = Enter(ctx, "session.unlock", args, -1, -1, s); !st) return st.error();
  s.Unlock(ctx);
  return Value::Bool(true);
}

// Calls the function with no arguments while the lock is held. If locking fails, the function is
// not called.
base::Result<Value> WithLock(const Context& ctx, Args args, SessionState& s) {
  constexpr std::string_view kName = "session.with_lock";
  if (auto st = Enter(ctx, kName, args, 1, 1, s); !st) return st.error();
  if (auto st = s.Lock(ctx); !st) return st.error();
  // The result is held without being checked, so the lock is released before either a value or an
  // error goes back to the script.
  auto result = ctx.Call(args[0], {});
  s.Unlock(ctx);
  return result;
}

struct NamedMember {
  std::string_view name;
  Member fn;
};

// A row here is what exposes a function to scripts, under the given name with "session." added for
// the native function. The functions spell their own full names in error messages, so a renamed
// row needs the same change there.
constexpr NamedMember kMembers[] = {
    {"start", Start},
    {"id", ID},
    {"get", Get},
    {"has", Has},
    {"all", All},
    {"meta", Meta},
    {"set", SetFn},
    {"delete", Delete},
    {"clear", Clear},
    {"destroy", Destroy},
    {"regenerate", Regenerate},
    {"flash", Flash},
    {"flash_has", FlashHas},
    {"flash_all", FlashAll},
    {"reflash", Reflash},
    {"keep_flash", KeepFlash},
    {"lock", Lock},
    {"unlock", Unlock},
    {"with_lock", WithLock},
};

}  // namespace

// Each call makes a separate state. The closures and the config object receive the shared pointer,
// so the state lives as long as a closure that captured it.
runtime::Ref<runtime::Module> SessionModule() {
  auto state = std::make_shared<SessionState>();
  auto m = runtime::NewModule("session");
  m->Setters["redis"] = [state](const Context& ctx, const Value& v) -> base::Status {
    const runtime::Instance* inst = v.AsInstance();
    // Both checks come before the state is touched, so a rejected assignment leaves the earlier
    // Redis setting in place.
    if (!inst || inst->ClassName != "redis") {
      return ctx.Errorf("session.redis bir redis nesnesi bekler, %s verildi", v.Type().String());
    }
    const auto command = inst->Methods.find("command");
    if (command == inst->Methods.end()) {
      return ctx.Errorf("session.redis: redis nesnesinde command metodu yok");
    }
    const Value* host = inst->Fields->Get("host");
    // Only the command method and the host text are kept. Without a host field the address is
    // empty.
    state->redis = command->second;
    state->redis_addr = host ? host->Display() : std::string();
    return {};
  };
  // Reading the property gives the stored address text, not the object that was assigned, or null
  // before one is set.
  m->Getters["redis"] = [state](const Context&) -> base::Result<Value> {
    if (state->redis.absent()) return Value::Null();
    return runtime::NewStr(state->redis_addr);
  };
  // Works on the same state as the members below, so both see one configuration.
  m->Members["config"] = SessionConfigObject(state);
  for (const NamedMember& member : kMembers) {
    std::string name = "session." + std::string(member.name);
    // Adapts the table's plain function to the native signature by adding the state. The function
    // pointer is captured by value, and the state by shared pointer.
    m->Members[std::string(member.name)] = Value(runtime::NewNative(
        std::move(name),
        [state, fn = member.fn](const Context& ctx, Args args) { return fn(ctx, args, *state); }));
  }
  return m;
}

void RegisterSessions(stdlib::Registry& r) {
  // Registers a factory, not a finished module, so each run of it builds a module with its own
  // session state.
  r.RegisterModuleFactory("session", [] { return Value(SessionModule()); });
  // The security module's CSRF tokens live in the session: its factory gains `csrf` here, where
  // sessions are known, so the library core stays free of the web layer.
  r.RegisterModuleFactory("security", [] {
    auto m = stdlib::SecurityModule();
    m->Members["csrf"] = NewCSRFObject();
    return Value(std::move(m));
  });
}

}  // namespace tavik::websec

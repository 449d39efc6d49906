/*
 * Builds the script object `session.config` and turns script arguments into session settings. Its
 * methods share one SessionState through a shared_ptr kept in their closures, so a setter's change
 * is in that state's configuration at once and `get` reads it back. The setters return the object
 * itself, which lets a script chain calls. WriteOptions serves a single write instead: it starts
 * from the configuration's defaults and returns adjusted settings, leaving the configuration as it
 * was. ParseStrategy normalises a strategy name before `set` stores it, so `set` puts only one of
 * three lower-case names there.
 */
#include "websec/session_config.h"

#include <algorithm>
#include <vector>

#include "runtime/instance.h"
#include "stdlib/args.h"

namespace tavik::websec {

namespace {

using runtime::Args;
using runtime::Context;
using runtime::Value;
using runtime::ValueKind;

using StatePtr = std::shared_ptr<SessionState>;

// Null counts as "not text", so the result of a lookup can be passed in without a check first.
bool IsText(const Value* v) { return v && (v->is(ValueKind::Str) || v->is(ValueKind::Raw)); }

// Gives null both for an absent key and for a value of another kind, so `lifetime: "60"` changes
// nothing and raises no error.
const Value* IntOption(const runtime::Object& o, std::string_view key) {
  const Value* v = o.Get(key);
  return v && v->is(ValueKind::Int) ? v : nullptr;
}

// Keys are checked against SessionOptionKeys() before the first setting changes. After that the
// options are applied one by one, and the first error returns at once, leaving the later ones
// unapplied.
base::Result<Value> Set(const Context& ctx, const Value& self, Args args, SessionState& s) {
  constexpr std::string_view kName = "session.config.set";
  if (auto st = stdlib::WantArgs(ctx, kName, args, 1, 1); !st) return st.error();
  auto options = stdlib::ArgObject(ctx, kName, args, 0);
  if (!options) return options.error();
  const runtime::Object& o = **options;
  if (auto st = stdlib::CheckKeys(ctx, kName, o, SessionOptionKeys()); !st) return st.error();
  if (auto st = s.config.cookie.Apply(ctx, kName, o); !st) return st.error();
  if (const Value* v = IntOption(o, "lifetime")) s.config.lifetime = v->int_value();
  if (const Value* v = o.Get("prefix"); IsText(v)) s.config.prefix = std::string(v->text());
  if (const Value* v = o.Get("conflict_strategy"); IsText(v)) {
    // Goes through ParseStrategy so that ` Optimistic ` is stored as `optimistic`; an unknown name
    // returns here and keeps the old strategy.
    auto strategy = ParseStrategy(ctx, v->text());
    if (!strategy) return strategy.error();
    s.config.strategy = std::move(*strategy);
  }
  if (const Value* v = IntOption(o, "max_retries")) {
    // Zero is allowed and means a single attempt without retries; only negative counts are
    // refused.
    if (v->int_value() < 0) return ctx.Errorf("session.config.set: max_retries negatif olamaz");
    s.config.max_retries = v->int_value();
  }
  if (const Value* v = IntOption(o, "retry_delay_ms")) {
    if (v->int_value() < 0) {
      return ctx.Errorf("session.config.set: retry_delay_ms negatif olamaz");
    }
    s.config.retry_delay_ms = v->int_value();
  }
  if (const Value* v = IntOption(o, "lock_timeout")) {
    // Unlike the two limits above, zero is refused here as well.
    if (v->int_value() <= 0) {
      return ctx.Errorf("session.config.set: lock_timeout pozitif olmalidir");
    }
    s.config.lock_timeout = v->int_value();
  }
  return self;
}

using TextField = std::string http::CookieOptions::*;

// One closure serves several cookie settings: the member pointer `field` selects the string to
// write, and `name` is the full method name used in argument errors. Holding `state` by shared_ptr
// keeps it alive as long as the method exists.
runtime::BoundFn TextSetter(std::string name, StatePtr state, TextField field) {
  return [name = std::move(name), state, field](const Context& ctx, const Value& self,
                                                Args args) -> base::Result<Value> {
    if (auto st = stdlib::WantArgs(ctx, name, args, 1, 1); !st) return st.error();
    auto text = stdlib::ArgText(ctx, name, args, 0);
    if (!text) return text.error();
    state->config.cookie.*field = std::string(*text);
    return self;
  };
}

runtime::BoundFn BoolSetter(std::string name, StatePtr state, bool http::CookieOptions::*field) {
  return [name = std::move(name), state, field](const Context& ctx, const Value& self,
                                                Args args) -> base::Result<Value> {
    if (auto st = stdlib::WantArgs(ctx, name, args, 1, 1); !st) return st.error();
    // Only a real boolean is accepted; an integer such as 1 is an error, not true.
    if (!args[0].is(ValueKind::Bool)) {
      return ctx.Errorf("%s mantiksal deger bekler, %s verildi", name, args[0].Type().String());
    }
    state->config.cookie.*field = args[0].bool_value();
    return self;
  };
}

// A new object is built for each call, so a script that sets keys on the result does not change
// the configuration.
Value Get(const SessionConfig& c) {
  auto o = runtime::NewObject();
  o->Set("cookie_name", runtime::NewStr(c.cookie.name));
  o->Set("cookie_lifetime", runtime::NewInt(c.cookie.lifetime));
  o->Set("cookie_path", runtime::NewStr(c.cookie.path));
  o->Set("cookie_domain", runtime::NewStr(c.cookie.domain));
  o->Set("cookie_secure", Value::Bool(c.cookie.secure));
  o->Set("cookie_httponly", Value::Bool(c.cookie.http_only));
  o->Set("cookie_samesite", runtime::NewStr(c.cookie.same_site));
  o->Set("lifetime", runtime::NewInt(c.lifetime));
  o->Set("prefix", runtime::NewStr(c.prefix));
  o->Set("conflict_strategy", runtime::NewStr(c.strategy));
  o->Set("max_retries", runtime::NewInt(c.max_retries));
  o->Set("retry_delay_ms", runtime::NewInt(c.retry_delay_ms));
  o->Set("lock_timeout", runtime::NewInt(c.lock_timeout));
  return Value(std::move(o));
}

}  // namespace

std::span<const std::string_view> SessionOptionKeys() {
  // Built once, on the first call, and kept for the rest of the program, which is what keeps the
  // returned span valid. The vector holds views, so the text behind the cookie keys has to live as
  // long.
  static const std::vector<std::string_view> keys = [] {
    std::vector<std::string_view> k = {"lifetime",    "prefix",         "conflict_strategy",
                                       "max_retries", "retry_delay_ms", "lock_timeout"};
    const auto cookie = http::CookieOptionKeys();
    k.insert(k.end(), cookie.begin(), cookie.end());
    return k;
  }();
  return keys;
}

base::Result<std::string> ParseStrategy(const Context& ctx, std::string_view text) {
  std::string s(text);
  const size_t b = s.find_first_not_of(" \t\r\n\f\v");
  // For two blanks, `Optimistic` and one blank, b is 2 and the last non-blank is 11, so 11 - 2 + 1
  // = 10 characters are kept. Text of blanks alone has no first non-blank; the test keeps substr
  // from throwing, and the text then fails the name check.
  s = b == std::string::npos ? "" : s.substr(b, s.find_last_not_of(" \t\r\n\f\v") - b + 1);
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (s == "optimistic" || s == "pessimistic" || s == "last_write_wins") return s;
  return ctx.Errorf(
      "session.config.set: conflict_strategy optimistic, pessimistic ya da last_write_wins "
      "olmalidir, %q verildi",
      text);
}

base::Result<WriteSettings> WriteOptions(const Context& ctx, std::string_view member, Args args,
                                         size_t index, const SessionConfig& config) {
  WriteSettings w = config.Defaults();
  if (args.size() <= index) return w;
  auto options = stdlib::ArgObject(ctx, member, args, index);
  if (!options) return options.error();
  const runtime::Object& o = **options;
  // Only `retry: false` has an effect. It comes before max_retries, so an explicit number wins:
  // `{retry: false, max_retries: 2}` gives 2.
  if (const Value* v = o.Get("retry"); v && v->is(ValueKind::Bool) && !v->bool_value()) {
    w.max_retries = 0;
  }
  if (const Value* v = IntOption(o, "max_retries")) {
    if (v->int_value() < 0) return ctx.Errorf("%s: max_retries negatif olamaz", member);
    w.max_retries = v->int_value();
  }
  // Works in both directions: `force: false` turns last-write-wins off for this call even if the
  // defaults had it on.
  if (const Value* v = o.Get("force"); v && v->is(ValueKind::Bool)) {
    w.last_write_wins = v->bool_value();
  }
  return w;
}

Value SessionConfigObject(StatePtr state) {
  auto obj = runtime::NewInstance("session_config");
  const Value self(obj);
  // Each method is bound to `self`, the value the setters hand back, and is registered under its
  // short name while errors use the full `session.config.` name.
  const auto add = [&](std::string_view method, runtime::BoundFn fn) {
    std::string name = "session.config." + std::string(method);
    obj->Methods[std::string(method)] =
        Value(runtime::NewBoundNative(std::move(name), self, std::move(fn)));
  };
  add("set", [state](const Context& ctx, const Value& self, Args args) {
    return Set(ctx, self, args, *state);
  });
  add("set_cookie_name",
      TextSetter("session.config.set_cookie_name", state, &http::CookieOptions::name));
  add("set_cookie_path",
      TextSetter("session.config.set_cookie_path", state, &http::CookieOptions::path));
  add("set_cookie_domain",
      TextSetter("session.config.set_cookie_domain", state, &http::CookieOptions::domain));
  add("set_cookie_lifetime",
      [state](const Context& ctx, const Value& self, Args args) -> base::Result<Value> {
        constexpr std::string_view kName = "session.config.set_cookie_lifetime";
        if (auto st = stdlib::WantArgs(ctx, kName, args, 1, 1); !st) return st.error();
        auto minutes = stdlib::ArgInt(ctx, kName, args, 0);
        if (!minutes) return minutes.error();
        state->config.cookie.lifetime = *minutes;
        return self;
      });
  add("set_cookie_secure",
      BoolSetter("session.config.set_cookie_secure", state, &http::CookieOptions::secure));
  add("set_cookie_httponly",
      BoolSetter("session.config.set_cookie_httponly", state, &http::CookieOptions::http_only));
  add("set_cookie_samesite",
      [state](const Context& ctx, const Value& self, Args args) -> base::Result<Value> {
        constexpr std::string_view kName = "session.config.set_cookie_samesite";
        if (auto st = stdlib::WantArgs(ctx, kName, args, 1, 1); !st) return st.error();
        auto text = stdlib::ArgText(ctx, kName, args, 0);
        if (!text) return text.error();
        // The parsed result is used only as a check; the text is stored as the script wrote it.
        if (auto ok = http::ParseSameSite(ctx, kName, *text); !ok) return ok.error();
        state->config.cookie.same_site = std::string(*text);
        return self;
      });
  add("get", [state](const Context&, const Value&, Args) -> base::Result<Value> {
    return Get(state->config);
  });
  return self;
}

}  // namespace tavik::websec

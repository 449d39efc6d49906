/*
 * Keeps one visitor's session as a JSON record in Redis, under a key built from an identifier that
 * travels in a cookie. Start finds or issues the identifier, reads the record, sends the cookie
 * and ages the flash; where a static file may still answer, Ready does the reading and sending
 * later. Changes to the record go through Mutate, which alters the in-memory values, encodes the
 * whole record and stores it, by default only while Redis still holds the version last loaded. The
 * pessimistic strategy adds a lock key beside the record. Memory and Redis therefore agree on
 * `version` after a load or a successful write.
 */
#include "websec/session_state.h"

#include <array>
#include <chrono>
#include <limits>
#include <thread>

#include "http/response.h"
#include "runtime/error.h"
#include "runtime/instance.h"
#include "stdlib/identifiers.h"
#include "stdlib/json.h"
#include "websec/csrf.h"

namespace tavik::websec {

namespace {

using runtime::Value;
using runtime::ValueKind;

// Error kinds for scripts: the first covers use before start, a missing redis assignment and
// failed identifiers, the second writes that ran out of attempts and locks not obtained in time.
constexpr std::string_view kSessionError = "SessionError";
constexpr std::string_view kConflictError = "SessionConflictError";

// Stores ARGV[2] with an expiry of ARGV[3] seconds only while the stored record's version is
// ARGV[1] (0: no record); a record that is not JSON never matches.
constexpr std::string_view kCompareAndSetScript =
    "local cur = redis.call('GET', KEYS[1]) "
    "local expected = tonumber(ARGV[1]) "
    "if not cur then "
    "if expected ~= 0 then return 0 end "
    "else "
    "local ok, rec = pcall(cjson.decode, cur) "
    "if not ok or type(rec) ~= 'table' or tonumber(rec['version']) ~= expected then return 0 end "
    "end "
    "redis.call('SET', KEYS[1], ARGV[2], 'EX', ARGV[3]) "
    "return 1";

// Deletes the lock key only while it still holds our token.
constexpr std::string_view kUnlockScript =
    "if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) end "
    "return 0";

// Wall-clock time, because the values are stored in the record and read back by later runs; Lock
// measures its wait on the steady clock instead.
int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Accepts nullptr, so the result of a field lookup can be passed straight in.
bool IsText(const Value* v) { return v && (v->is(ValueKind::Str) || v->is(ValueKind::Raw)); }

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kBlank = " \t\r\n\f\v";
  // An all-blank string must leave here: substr with npos as its start would throw.
  const size_t b = s.find_first_not_of(kBlank);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kBlank) - b + 1);
}

}  // namespace

SessionConfig::SessionConfig() { cookie.name = "TAVIK_SESSION_ID"; }

// Both settings are in minutes and the session's own one wins: lifetime 0 with a cookie lifetime
// of 30 gives 1800 seconds, and neither set gives 120 minutes, 7200 seconds. The result is at
// least 60, so the EX argument is never zero or negative.
int64_t SessionConfig::TTLSeconds() const {
  const int64_t minutes = lifetime > 0 ? lifetime : cookie.lifetime > 0 ? cookie.lifetime : 120;
  // A lifetime past the seconds range would wrap: such a record lives as long as Redis allows.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 60;
  return minutes > kMax ? kMax * 60 : minutes * 60;
}

// A strategy other than these two names leaves both flags false, which makes Mutate use a plain
// compare-and-set.
WriteSettings SessionConfig::Defaults() const {
  return WriteSettings{max_retries, retry_delay_ms, strategy == "last_write_wins",
                       strategy == "pessimistic"};
}

// `data` and `flash` are never null from here on: Load, Decode and Regenerate replace them with
// objects too, and Encode, Opened and AgeFlash rely on it.
SessionState::SessionState() : data(runtime::NewObject()), flash(runtime::NewObject()) {}

base::Status SessionState::Require(const runtime::Context& ctx, std::string_view member) const {
  if (started) return {};
  return runtime::KindErrorf(ctx.Pos(), kSessionError, "%s icin once session.start() cagrilmalidir",
                             member);
}

base::Status SessionState::Start(const runtime::Context& ctx) {
  if (started) return {};
  if (redis.absent()) {
    return runtime::KindErrorf(ctx.Pos(), kSessionError,
                               "session.start: once session.redis = $redis atamasi yapilmalidir");
  }
  // Provisional times for a new session; Decode overwrites them when the stored record carries its
  // own.
  created_at = last_activity = NowSeconds();
  // Reset because a restart after Destroy may still carry the flag of an earlier load, and
  // IssueUnlessFound would then keep the old identifier.
  record_found = false;
  std::string from_cookie = CookieID(ctx);
  const bool known = !from_cookie.empty();
  if (known) id = std::move(from_cookie);
  // A request that a static file may answer reads and sends nothing yet: a file's answer
  // neither reads nor writes the session, whatever the program's top does.
  const runtime::Instance* request = ctx.Request().AsInstance();
  const Value* response = request ? request->Fields->Get("response") : nullptr;
  if (std::shared_ptr<http::Response> record =
          response ? http::ResponseRecordOf(*response) : nullptr;
      record && record->MaybeStatic()) {
    // Without a cookie there is nothing to load later, and Ready issues an identifier only after a
    // load, so this one is made now.
    if (!known) {
      if (auto st = FreshID(ctx); !st) return st;
    }
    started = true;
    pending_ = true;
    pending_load_ = known;
    // The callback holds a plain pointer to this state beside its own copy of the context, so the
    // state must outlive the response's deferred work.
    record->Defer([this, ctx] { return Ready(ctx); });
    return {};
  }
  if (known) {
    if (auto st = Load(ctx); !st) return st;
  }
  if (auto st = IssueUnlessFound(ctx); !st) return st;
  // Set after the load and the identifier succeed: a failure in either leaves the session
  // unstarted, and a later Start begins again.
  started = true;
  return Opened(ctx);
}

// Replaces `id` only on success; after a failure the previous identifier is still in place.
base::Status SessionState::FreshID(const runtime::Context& ctx) {
  auto fresh = stdlib::NewSessionID();
  if (!fresh) {
    return runtime::KindErrorf(ctx.Pos(), kSessionError, "oturum kimligi uretilemedi: %v",
                               fresh.error());
  }
  id = std::move(*fresh);
  return {};
}

base::Status SessionState::IssueUnlessFound(const runtime::Context& ctx) {
  // An identifier without a record was never issued here (or has expired): adopting it would
  // let whoever chose it know the session's name.
  if (record_found) return {};
  return FreshID(ctx);
}

base::Status SessionState::Ready(const runtime::Context& ctx) {
  if (!pending_) return {};
  // Cleared before the work, so whichever comes first, first use or the deferred callback, does it
  // once and the other returns at once.
  pending_ = false;
  if (pending_load_) {
    if (auto st = Load(ctx); !st) {
      // Takes back what Start promised, so that Require refuses the session instead of letting it
      // run on values that were never read.
      started = false;
      return st;
    }
    if (auto st = IssueUnlessFound(ctx); !st) {
      started = false;
      return st;
    }
  }
  return Opened(ctx);
}

base::Status SessionState::Opened(const runtime::Context& ctx) {
  SendCookie(ctx, id, config.cookie.lifetime);
  // An empty flash means no write, so a new identifier has no record in Redis until its first
  // Mutate. The ageing is passed as the change, so that a retry ages the reloaded flash and not
  // the one that lost the race.
  if (flash->Len() > 0) return Mutate(ctx, config.Defaults(), [this] { AgeFlash(); });
  return {};
}

// Each word stays an argument of its own; nothing is joined into a command line, so a JSON record
// travels as one word. Errors of the call come back to the caller as they are.
base::Result<Value> SessionState::Do(const runtime::Context& ctx,
                                     const std::vector<std::string>& words) const {
  if (redis.absent()) {
    return runtime::KindErrorf(ctx.Pos(), kSessionError,
                               "oturum deposu atanmadi; once session.redis = $redis yazin");
  }
  std::vector<Value> args;
  args.reserve(words.size());
  for (const std::string& w : words) args.push_back(runtime::NewStr(w));
  return ctx.Call(redis, args);
}

// Walks request, headers and cookie, and gives "" when a step is missing, as it is outside a
// request; Start then treats the visitor as new.
std::string SessionState::CookieID(const runtime::Context& ctx) const {
  const runtime::Instance* request = ctx.Request().AsInstance();
  if (!request) return {};
  const Value* headers = request->Fields->Get("headers");
  const runtime::Object* h = headers ? headers->AsObject() : nullptr;
  const Value* cookie = h ? h->Get("cookie") : nullptr;
  if (!IsText(cookie)) return {};
  std::string value = ReadCookie(cookie->text(), config.cookie.name);
  // Only an identifier of our own shape may become part of a Redis key: "X:lock" would
  // otherwise name another session's lock.
  if (!WellFormedSessionID(value)) return {};
  return value;
}

// Does nothing outside a request or when the response is not an http_response with a `cookie`
// method. The outcome of the call is dropped, so a cookie that cannot be set does not fail the
// session operation.
void SessionState::SendCookie(const runtime::Context& ctx, std::string_view value,
                              int64_t lifetime) const {
  const runtime::Instance* request = ctx.Request().AsInstance();
  if (!request) return;
  const Value* response = request->Fields->Get("response");
  const runtime::Instance* res = response ? response->AsInstance() : nullptr;
  if (!res || res->ClassName != "http_response") return;
  const auto method = res->Methods.find("cookie");
  if (method == res->Methods.end()) return;
  Value options = config.cookie.ToObject();
  // Overrides the configured lifetime while name, path and the like stay as configured, which lets
  // Destroy send -1 for the same cookie.
  options.AsObject()->Set("lifetime", runtime::NewInt(lifetime));
  const std::array<Value, 3> args = {runtime::NewStr(config.cookie.name), runtime::NewStr(value),
                                     options};
  (void)ctx.Call(method->second, args);
}

base::Status SessionState::Load(const runtime::Context& ctx) {
  auto reply = Do(ctx, {"GET", Key()});
  if (!reply) return reply.error();
  // Any reply but null counts as found, whatever its text; Decode deals with content it cannot
  // use.
  record_found = !reply->is(ValueKind::Null);
  if (!record_found) {
    // Version 0 is what the compare-and-set script takes for "no record", so the next write may
    // create one.
    version = 0;
    data = runtime::NewObject();
    flash = runtime::NewObject();
    return {};
  }
  Decode(ReplyText(*reply));
  return {};
}

// Tolerates damaged records: a missing or mistyped version becomes 0, `data` or `flash` an empty
// object, and the two times keep the values they had. The stored `id` is not read back, since the
// key already decides which session this is.
void SessionState::Decode(std::string_view text) {
  const Value parsed = stdlib::ParseJSON("application/json", text);
  const runtime::Object* rec = parsed.AsObject();
  if (!rec) {
    version = 0;
    data = runtime::NewObject();
    flash = runtime::NewObject();
    return;
  }
  const auto int_field = [rec](std::string_view name) -> const Value* {
    const Value* v = rec->Get(name);
    return v && v->is(ValueKind::Int) ? v : nullptr;
  };
  const Value* v = int_field("version");
  version = v ? v->int_value() : 0;
  if (const Value* c = int_field("created_at")) created_at = c->int_value();
  if (const Value* l = int_field("last_activity")) last_activity = l->int_value();
  const auto object_field = [rec](std::string_view name) {
    const Value* o = rec->Get(name);
    // `parsed` ends with this function, so `data` and `flash` need references of their own to the
    // objects inside it.
    return o && o->AsObject() ? runtime::Ref<runtime::Object>(o->AsObject()) : runtime::NewObject();
  };
  data = object_field("data");
  flash = object_field("flash");
}

// Writes `next` into the record but leaves `version` alone; Mutate raises it once Redis has
// accepted the record. `last_activity` moves even if that write then fails.
base::Result<std::string> SessionState::Encode(const runtime::Context& ctx, int64_t next) {
  last_activity = NowSeconds();
  auto rec = runtime::NewObject();
  rec->Set("id", runtime::NewStr(id));
  rec->Set("version", runtime::NewInt(next));
  rec->Set("created_at", runtime::NewInt(created_at));
  rec->Set("last_activity", runtime::NewInt(last_activity));
  rec->Set("data", Value(data));
  rec->Set("flash", Value(flash));
  std::string out;
  if (auto st = stdlib::EncodeJSON(ctx, out, Value(std::move(rec))); !st) return st.error();
  return out;
}

// Runs `change` on the in-memory values and stores the result. With compare-and-set, a lost race
// reloads the record and runs `change` again on what the other writer left, so `change` must be
// repeatable and must not count on being called once.
base::Status SessionState::Mutate(const runtime::Context& ctx, const WriteSettings& w,
                                  const std::function<void()>& change) {
  bool took_lock = false;
  // A lock already held belongs to an outer caller: it is neither taken again nor released here.
  // Lock also loads the record, so `change` starts from the current values.
  if (w.pessimistic && lock_token.empty()) {
    if (auto st = Lock(ctx); !st) return st;
    took_lock = true;
  }
  struct Release {
    SessionState* s;
    const runtime::Context& ctx;
    bool on;
    // Runs on each return below, errors included, so a lock taken here does not outlast the call.
    ~Release() {
      if (on) s->Unlock(ctx);
    }
  } release{this, ctx, took_lock};

  // Retries come on top of the first try: max_retries 3 gives 4 attempts. The largest int64 is
  // used as it is, because adding one would overflow.
  const int64_t attempts =
      w.max_retries >= std::numeric_limits<int64_t>::max() ? w.max_retries : w.max_retries + 1;
  for (int64_t i = 0;;) {
    if (i >= attempts) {
      return runtime::KindErrorf(
          ctx.Pos(), kConflictError,
          "oturum yazma catismasi cozulemedi (%d deneme); ayni oturuma es zamanli yaziliyor",
          attempts);
    }
    change();
    auto record = Encode(ctx, version + 1);
    if (!record) return record.error();
    // Stores without looking at the version in Redis, so no conflict can be noticed and no retry
    // is needed.
    if (w.last_write_wins) {
      auto r = Do(ctx, {"SET", Key(), *record, "EX", std::to_string(config.TTLSeconds())});
      if (!r) return r.error();
      ++version;
      return {};
    }
    // Also used under the pessimistic lock: that key expires, so another writer may have come in
    // between, and the version check still catches it.
    auto stored = CompareAndSet(ctx, *record);
    if (!stored) return stored.error();
    if (*stored) {
      ++version;
      return {};
    }
    ++i;
    if (i < attempts) {
      if (w.retry_delay_ms > 0) {
        // The wait grows with each failure: with a delay of 3 the pauses are 3, 6 and 9 ms. The
        // fourth failure skips both pause and reload, and the loop's head reports the conflict.
        std::this_thread::sleep_for(std::chrono::milliseconds(i * w.retry_delay_ms));
      }
      if (auto st = Load(ctx); !st) return st;
    }
  }
}

// With version 4 in memory the script stores the record, which says 5, only while Redis still says
// 4. Redis runs a script as one step, so no write falls between its GET and SET. False means a
// lost race; a failed command is an error.
base::Result<bool> SessionState::CompareAndSet(const runtime::Context& ctx,
                                               const std::string& record) {
  auto r = Do(ctx, {"EVAL", std::string(kCompareAndSetScript), "1", Key(), std::to_string(version),
                    record, std::to_string(config.TTLSeconds())});
  if (!r) return r.error();
  return r->is(ValueKind::Int) && r->int_value() == 1;
}

base::Status SessionState::Destroy(const runtime::Context& ctx) {
  // Deleted first: if Redis fails, the values in memory, the cookie and `started` stay as they
  // were.
  if (auto r = Do(ctx, {"DEL", Key()}); !r) return r.error();
  data = runtime::NewObject();
  flash = runtime::NewObject();
  version = 0;
  SendCookie(ctx, "", -1);
  started = false;
  return {};
}

base::Status SessionState::Regenerate(const runtime::Context& ctx, bool keep_data) {
  // Taken before `id` changes, since Key() is built from it.
  const std::string old_key = Key();
  auto fresh = stdlib::NewSessionID();
  if (!fresh) {
    return runtime::KindErrorf(ctx.Pos(), kSessionError, "oturum kimligi uretilemedi: %v",
                               fresh.error());
  }
  if (!keep_data) {
    data = runtime::NewObject();
    flash = runtime::NewObject();
  }
  // The CSRF token goes with the old identifier: whoever planted that one may know it.
  const runtime::Ref<runtime::Object> kept_data = CopyObject(*data);
  kept_data->Delete(kCSRFTokenKey);
  const runtime::Ref<runtime::Object> kept_flash = flash;
  id = std::move(*fresh);
  // The new key has no record yet, so this write stores version 1. It may go without a version
  // check because no one else knows the fresh identifier.
  version = 0;
  created_at = NowSeconds();
  const WriteSettings w{config.max_retries, config.retry_delay_ms, true,
                        config.strategy == "pessimistic"};
  // A pessimistic write reloads the (empty) new record under its lock: put the kept values back.
  auto st = Mutate(ctx, w, [&] {
    data = kept_data;
    flash = kept_flash;
  });
  if (!st) return st;
  // The old record goes only after the new one is stored, so a failed write does not lose the
  // stored session; the cookie follows last and thus names a record that exists.
  if (auto r = Do(ctx, {"DEL", old_key}); !r) return r.error();
  SendCookie(ctx, id, config.cookie.lifetime);
  return {};
}

// Polls every 5 ms until the key is free. The random token marks the lock as ours, which is what
// the unlock script compares. Returns at once when this state already holds a token.
base::Status SessionState::Lock(const runtime::Context& ctx) {
  if (!lock_token.empty()) return {};
  auto token = stdlib::NewSessionID();
  if (!token) {
    return runtime::KindErrorf(ctx.Pos(), kSessionError, "kilit belirteci uretilemedi: %v",
                               token.error());
  }
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(config.lock_timeout);
  // The same setting bounds the wait and the key's life: with 3, a waiter gives up after about 3
  // seconds, and the lock of a run that died disappears after 3.
  const std::string timeout = std::to_string(config.lock_timeout);
  for (;;) {
    auto r = Do(ctx, {"SET", LockKey(), *token, "NX", "EX", timeout});
    if (!r) return r.error();
    // SET with NX answers null while another run holds the key.
    if (!r->is(ValueKind::Null)) {
      lock_token = std::move(*token);
      // The previous holder may have written while we waited, so the values are read again under
      // the lock.
      return Load(ctx);
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return runtime::KindErrorf(ctx.Pos(), kConflictError, "oturum kilidi %d saniyede alinamadi",
                                 config.lock_timeout);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The token is forgotten even if the command fails; the key's expiry then frees the lock.
void SessionState::Unlock(const runtime::Context& ctx) {
  if (lock_token.empty()) return;
  (void)Do(ctx, {"EVAL", std::string(kUnlockScript), "1", LockKey(), lock_token});
  lock_token.clear();
}

// An entry stored with age 0 survives the next start as age 1 and is removed by the one after, so
// it can be read during one following run. A missing age counts as 0, and an entry that is not an
// object is dropped.
bool SessionState::AgeFlash() {
  // A list of its own, because the loop deletes from the flash it walks.
  const std::vector<std::string> keys = flash->Keys();
  for (const std::string& key : keys) {
    const Value* entry = flash->Get(key);
    if (!entry) continue;
    const runtime::Object* e = entry->AsObject();
    if (!e) {
      flash->Delete(key);
      continue;
    }
    const Value* age = e->Get("age");
    const int64_t a = age && age->is(ValueKind::Int) ? age->int_value() : 0;
    if (a > 0) {
      flash->Delete(key);
      continue;
    }
    const Value* v = e->Get("v");
    flash->Set(key, Value(FlashEntry(v ? *v : Value::Null(), a + 1)));
  }
  return !keys.empty();
}

// Splits each piece at its first "=", so "a=1; sid=x=y" read for sid gives "x=y". Pieces without
// "=" are skipped, and the value is returned as sent, without unquoting or percent-decoding.
std::string ReadCookie(std::string_view header, std::string_view name) {
  while (true) {
    const size_t semi = header.find(';');
    const std::string_view piece = Trim(header.substr(0, semi));
    if (const size_t eq = piece.find('='); eq != std::string_view::npos) {
      if (Trim(piece.substr(0, eq)) == name) return std::string(Trim(piece.substr(eq + 1)));
    }
    if (semi == std::string_view::npos) return {};
    header.remove_prefix(semi + 1);
  }
}

bool WellFormedSessionID(std::string_view id) {
  if (id.size() != 32) return false;
  for (const char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string ReplyText(const Value& v) {
  if (v.absent()) return {};
  if (v.is(ValueKind::Str)) return std::string(v.text());
  return v.Display();
}

// The entry shape AgeFlash reads: the value under `v`, the starts survived under `age`.
runtime::Ref<runtime::Object> FlashEntry(Value v, int64_t age) {
  auto e = runtime::NewObject();
  e->Set("v", std::move(v));
  e->Set("age", runtime::NewInt(age));
  return e;
}

// Copies the top level, so Regenerate can delete a key from the copy without touching the original
// object.
runtime::Ref<runtime::Object> CopyObject(const runtime::Object& o) {
  auto copy = runtime::NewObject();
  for (const auto& [key, value] : o.Entries()) copy->Set(key, value);
  return copy;
}

}  // namespace tavik::websec

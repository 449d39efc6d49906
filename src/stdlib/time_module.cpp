/*
 * Builds the script-facing `time` module: natives that read, parse, format and wait on time. Those
 * that return a time object first resolve a Moment, an instant plus a zone, and hand it to
 * TimeObject, which lays it out as a plain script object. ArgTime goes the other way and rebuilds
 * a Moment from such an object's `unix` and `zone` fields, so those two field names tie the two
 * functions together. Argument errors carry the calling native's full name, and no state is kept
 * between calls.
 */
#include "stdlib/time_module.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "absl/time/clock.h"
#include "interp/blocking.h"
#include "runtime/error.h"
#include "runtime/object.h"
#include "runtime/request_stop.h"
#include "stdlib/args.h"

namespace tavik::stdlib {

namespace {

using runtime::Value;
using runtime::ValueKind;

// Takes the calling native's name only to put it in the error, which also quotes the zone text as
// the script gave it.
base::Result<TimeZone> LoadZoneFor(const Context& ctx, std::string_view name,
                                   std::string_view zone) {
  if (auto z = LoadZone(zone)) return std::move(*z);
  return ctx.Errorf("%s: bilinmeyen saat dilimi %q (ornek: \"Europe/Istanbul\", \"UTC\")", name,
                    zone);
}

// The zone argument at `i`: local when absent or null.
base::Result<TimeZone> ArgZone(const Context& ctx, std::string_view name, Args args, size_t i) {
  if (i >= args.size() || runtime::IsNull(args[i])) return LocalZone();
  auto text = ArgText(ctx, name, args, i);
  if (!text) return text.error();
  return LoadZoneFor(ctx, name, *text);
}

// A time argument: a time object (its unix second, in its zone when that loads), a Unix
// second, or an ISO text read in the local zone.
base::Result<Moment> ArgTime(const Context& ctx, std::string_view name, Args args, size_t i) {
  if (i >= args.size()) return ctx.Errorf("%s icin %d. parametre eksik", name, i + 1);
  const Value& v = args[i];
  if (const runtime::Object* obj = v.AsObject()) {
    // Only `unix` decides the instant. A script that changes `hour` or `day` on a time object does
    // not move the time read here.
    const Value* unix = obj->Get("unix");
    if (unix == nullptr || !unix->is(ValueKind::Int)) {
      return ctx.Errorf("%s icin %d. parametre zaman nesnesi degil: 'unix' alani yok", name, i + 1);
    }
    Moment m{absl::FromUnixSeconds(unix->int_value()), LocalZone()};
    if (const Value* zone = obj->Get("zone");
        zone != nullptr && (zone->is(ValueKind::Str) || zone->is(ValueKind::Raw)) &&
        !zone->text().empty()) {
      // A zone name that does not load is no error: the moment stays in the local zone, and its
      // instant is the same either way.
      if (auto z = LoadZone(zone->text())) m.zone = std::move(*z);
    }
    return m;
  }
  if (v.is(ValueKind::Int)) return Moment{absl::FromUnixSeconds(v.int_value()), LocalZone()};
  if (v.is(ValueKind::Str)) {
    auto m = ParseISO(v.text(), LocalZone());
    if (!m) return ctx.Errorf("%s icin %d. parametre: %v", name, i + 1, m.error());
    return m;
  }
  return ctx.Errorf("%s icin %d. parametre zaman, tamsayi ya da ISO metni olmalidir, %s verildi",
                    name, i + 1, v.Type().String());
}

base::Result<Value> Now(const Context& ctx, Args args) {
  if (auto st = WantArgs(ctx, "time.now", args, 0, 1); !st) return st.error();
  auto zone = ArgZone(ctx, "time.now", args, 0);
  if (!zone) return zone.error();
  return TimeObject(Moment{absl::Now(), std::move(*zone)});
}

base::Result<Value> Parse(const Context& ctx, Args args) {
  constexpr std::string_view kName = "time.parse";
  if (auto st = WantArgs(ctx, kName, args, 1, 2); !st) return st.error();
  auto text = ArgText(ctx, kName, args, 0);
  if (!text) return text.error();
  auto zone = ArgZone(ctx, kName, args, 1);
  if (!zone) return zone.error();
  // The zone argument tells ParseISO how to read the text and is also the zone of the result. Only
  // the instant is kept from the parsed moment, so whatever zone it carries is dropped.
  auto m = ParseISO(*text, *zone);
  if (!m) return ctx.Errorf("time.parse: %v", m.error());
  return TimeObject(Moment{m->at, std::move(*zone)});
}

base::Result<Value> Unix(const Context&, Args) {
  return runtime::NewInt(absl::ToUnixSeconds(absl::Now()));
}

base::Result<Value> FromUnix(const Context& ctx, Args args) {
  constexpr std::string_view kName = "time.from_unix";
  if (auto st = WantArgs(ctx, kName, args, 1, 2); !st) return st.error();
  auto seconds = ArgInt(ctx, kName, args, 0);
  if (!seconds) return seconds.error();
  auto zone = ArgZone(ctx, kName, args, 1);
  if (!zone) return zone.error();
  return TimeObject(Moment{absl::FromUnixSeconds(*seconds), std::move(*zone)});
}

// Local calendar fields with carry-over: month 13 is January of the next year.
base::Result<Value> At(const Context& ctx, Args args) {
  constexpr std::string_view kName = "time.at";
  if (auto st = WantArgs(ctx, kName, args, 3, 6); !st) return st.error();
  // Hour, minute and second are optional and stay 0, so three arguments mean midnight. The limit
  // of six given to WantArgs matches the size of this array.
  int64_t f[6] = {0, 0, 0, 0, 0, 0};
  for (size_t i = 0; i < args.size(); ++i) {
    auto v = ArgInt(ctx, kName, args, i);
    if (!v) return v.error();
    f[i] = *v;
  }
  TimeZone zone = LocalZone();
  // CivilSecond normalises fields that are out of range: 2024, 2, 30 becomes 1 March 2024, since
  // that February has 29 days.
  const absl::CivilSecond cs(f[0], f[1], f[2], f[3], f[4], f[5]);
  // Braced initialisers run left to right, so `zone.tz` is read before `zone` is moved from. For a
  // local time that a clock change skips, FromCivil gives the instant of the change; for one that
  // occurs twice, the earlier.
  return TimeObject(Moment{absl::FromCivil(cs, zone.tz), std::move(zone)});
}

base::Result<Value> Span(const Context& ctx, Args args) {
  if (auto st = WantArgs(ctx, "time.span", args, 1, 1); !st) return st.error();
  auto text = ArgText(ctx, "time.span", args, 0);
  if (!text) return text.error();
  auto nanos = ParseSpan(*text);
  if (!nanos) return ctx.Errorf("%s", nanos.error().Message());
  // Integer division drops the fraction: a span of 1,500,000,000 nanoseconds gives 1, and one
  // shorter than a second gives 0.
  return runtime::NewInt(*nanos / 1'000'000'000);
}

base::Result<Value> FormatFn(const Context& ctx, Args args) {
  constexpr std::string_view kName = "time.format";
  if (auto st = WantArgs(ctx, kName, args, 1, 3); !st) return st.error();
  auto pattern = ArgText(ctx, kName, args, 0);
  if (!pattern) return pattern.error();
  // The third argument is resolved before the second because ISO text in the second is read in
  // that zone.
  auto zone = ArgZone(ctx, kName, args, 2);
  if (!zone) return zone.error();
  Moment m;
  if (args.size() < 2 || runtime::IsNull(args[1])) {
    m = Moment{absl::Now(), LocalZone()};
  } else if (args[1].is(ValueKind::Str)) {
    auto parsed = ParseISO(args[1].text(), *zone);
    if (!parsed) return ctx.Errorf("time.format icin 2. parametre: %v", parsed.error());
    m = std::move(*parsed);
  } else {
    // Time objects and Unix seconds go through ArgTime, which sets their zone itself; the third
    // argument can replace it below.
    auto t = ArgTime(ctx, kName, args, 1);
    if (!t) return t.error();
    m = std::move(*t);
  }
  // With two arguments a time object is shown in its own zone. An explicit null as third argument
  // still counts as given, so the output switches to local time.
  if (args.size() == 3) m.zone = std::move(*zone);
  return runtime::NewStr(Format(m, *pattern));
}

// Pauses the calling run for the whole time: the stop signal does not cut the pause short, and
// a run asked to stop meanwhile ends right after it. Only the stop of the request the thread
// serves (its time limit, or the server's stop deadline) wakes it early.
base::Result<Value> Sleep(const Context& ctx, Args args) {
  auto ms = ArgInt(ctx, "time.sleep", args, 0);
  if (!ms) return ms.error();
  if (*ms < 0) return ctx.Errorf("time.sleep negatif sure kabul etmez");
  // Zero returns before any stop check, so it never ends the run.
  if (*ms == 0) return Value::Null();
  const std::stop_token cut = runtime::RequestStop();
  {
    interp::BlockingScope pause;  // other requests may run code of this run meanwhile
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // Nothing notifies `cv` and the predicate is always false, so a spurious wake-up goes back to
    // waiting. Only the timeout or a stop on `cut` ends the wait, and a stop already requested
    // ends it at once.
    cv.wait_for(lock, cut, std::chrono::milliseconds(*ms), [] { return false; });
  }
  // The run's own stop signal is looked at only here, after the pause, while `cut` may be what
  // ended it early.
  if (cut.stop_requested() || ctx.Done().stop_requested()) return runtime::StopError(ctx.Pos());
  return Value::Null();
}

}  // namespace

// Splits the instant into calendar fields in the moment's zone and stores the instant beside them,
// so ArgTime can read the object back without the calendar fields.
Value TimeObject(const Moment& m) {
  const absl::TimeZone::CivilInfo ci = m.zone.tz.At(m.at);
  const absl::CivilSecond& cs = ci.cs;
  using types::Kind;
  auto obj = runtime::NewObject();
  obj->Set("year", runtime::NewInt(cs.year()));
  obj->Set("month", runtime::NewInt(cs.month()));
  obj->Set("day", runtime::NewInt(cs.day()));
  obj->Set("hour", Value::Int(cs.hour(), Kind::Int8));
  obj->Set("minute", Value::Int(cs.minute(), Kind::Int8));
  obj->Set("second", Value::Int(cs.second(), Kind::Int8));
  // Whole seconds only: 1.5 seconds after the epoch gives `unix` 1 and `unix_milli` 1500. ArgTime
  // reads `unix`, so the fraction is lost when the object is passed back in.
  obj->Set("unix", runtime::NewInt(absl::ToUnixSeconds(m.at)));
  obj->Set("weekday", runtime::NewInt(ISOWeekday(m)));
  obj->Set("unix_milli", runtime::NewInt(absl::ToUnixMillis(m.at)));
  obj->Set("iso", runtime::NewStr(ISOText(m)));
  obj->Set("zone", runtime::NewStr(m.zone.name));
  return Value(std::move(obj));
}

runtime::Ref<runtime::Module> TimeModule() {
  auto m = runtime::NewModule("time");
  // `member` is the key scripts look up, while `name` is the qualified form given to the native.
  // The functions spell that form again in their own error messages, so a rename has to change
  // both.
  auto add = [&](const char* member, const char* name, runtime::NativeFn fn) {
    m->Members[member] = Value(runtime::NewNative(name, std::move(fn)));
  };
  add("now", "time.now", Now);
  add("parse", "time.parse", Parse);
  add("unix", "time.unix", Unix);
  add("from_unix", "time.from_unix", FromUnix);
  add("at", "time.at", At);
  add("span", "time.span", Span);
  add("format", "time.format", FormatFn);
  add("sleep", "time.sleep", Sleep);
  return m;
}

}  // namespace tavik::stdlib

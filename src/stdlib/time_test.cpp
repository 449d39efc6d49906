/*
 * Exercises the time module the way a script does, calling its members by name and comparing the
 * printed result. Show gives a value as text, colon and kind, such as "2026:int16", or "ERR " and
 * the message, so one string comparison covers value, type and failure. Field picks one entry out
 * of a returned time object in the same notation. Most tests walk a table of inputs through Call,
 * which shares one module and one run context. The sleep tests need control over stopping, so they
 * build their own contexts or run whole scripts through the interpreter.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <stop_token>
#include <thread>

#include "base/quote.h"
#include "interp/interp.h"
#include "parser/parser.h"
#include "runtime/object.h"
#include "runtime/request_stop.h"
#include "stdlib/registry.h"
#include "stdlib/testing.h"
#include "stdlib/time_module.h"
#include "stdlib/time_text.h"

namespace tavik::stdlib {
namespace {

using runtime::Value;
using testing::CallMember;
using testing::FakeRun;
using testing::Show;
using types::Kind;

Value S(const char* s) { return runtime::NewStr(s); }
// The printed kind depends on the size of the number: I(1) shows up as int8 in the error texts
// below.
Value I(int64_t v) { return runtime::NewInt(v); }

// Field `key` of a time object result, as Show() prints it.
std::string Field(const base::Result<Value>& r, const char* key) {
  // A failed call prints its error here, which lets tables match "ERR ..." through Field just like
  // a real field value.
  if (!r) return Show(r);
  const runtime::Object* obj = r->AsObject();
  if (obj == nullptr) return "<not an object: " + Show(r) + ">";
  // An absent key gives a null pointer, so it is turned into a marker that no expected value
  // equals.
  const Value* v = obj->Get(key);
  return v ? Show(*v) : "<missing>";
}

const runtime::Ref<runtime::Module>& Time() {
  // Built on first use and kept for the whole process, so the tests share one module.
  static const runtime::Ref<runtime::Module> m = TimeModule();
  return m;
}

base::Result<Value> Call(const char* member, std::vector<Value> args) {
  // One run context serves every call made through this helper. Tests that need their own stop
  // token go to CallMember directly.
  static FakeRun run;
  return CallMember(*Time(), member, run.Context(), std::move(args));
}

// Each row is parsed with UTC as the zone argument, so a text with its own offset comes back
// converted: 20:20:54 at +03:00 is 17:20:54Z. Fractions are accepted but do not appear in iso, and
// they are cut, not rounded: 54.999999999999 stays at second 54.
TEST(TimeParse, EachFormAndItsNearMisses) {
  struct Case {
    const char* text;
    const char* iso;  // in UTC, or the error
  };
  const Case cases[] = {
      {"2026-10-31T20:20:54Z", "2026-10-31T20:20:54Z:string"},
      {"2026-10-31T20:20:54+03:00", "2026-10-31T17:20:54Z:string"},
      {"2026-10-31 20:20:54-01:30", "2026-10-31T21:50:54Z:string"},
      {"2026-10-31T20:20:54.999999999999Z", "2026-10-31T20:20:54Z:string"},
      {"2026-10-31T20:20:54,5", "2026-10-31T20:20:54Z:string"},
      {"2026-10-31 20:20:54", "2026-10-31T20:20:54Z:string"},
      {"2026-10-31T20:20", "2026-10-31T20:20:00Z:string"},
      {"  2026-10-31 9:05 \t", "2026-10-31T09:05:00Z:string"},
      {"2026-10-31", "2026-10-31T00:00:00Z:string"},
      {"2024-02-29", "2024-02-29T00:00:00Z:string"},
      // Near misses: nothing carries over, nothing is guessed.
      {"2026-02-30",
       "ERR time.parse: \"2026-02-30\" ISO tarih degil (ornek: "
       "2026-10-31T20:20:54Z, 2026-10-31 20:20:54, 2026-10-31)"},
      {"2025-02-29", "ERR"},
      {"2026-13-01", "ERR"},
      {"2026-10-31T24:00", "ERR"},
      {"2026-10-31T20:60", "ERR"},
      {"2026-10-31T20:20:60", "ERR"},
      {"2026-10-31T20:20:5", "ERR"},
      {"2026-10-31T20:20:54.", "ERR"},
      {"2026-10-31T20:20Z", "ERR"},
      {"2026-10-31T20:20:54+0300", "ERR"},
      {"2026-10-31T20:20:54 Z", "ERR"},
      {"2026-1-31", "ERR"},
      {"2026-10-31T123:00", "ERR"},
      {"2026-10-31x", "ERR"},
      {"31.10.2026",
       "ERR time.parse: \"31.10.2026\" ISO tarih degil (ornek: "
       "2026-10-31T20:20:54Z, 2026-10-31 20:20:54, 2026-10-31)"},
      {"", "ERR"},
  };
  for (const Case& c : cases) {
    const std::string got = Field(Call("parse", {S(c.text), S("UTC")}), "iso");
    // A bare "ERR" asks only for a parse error. The rows that spell out the whole message take the
    // equality branch, which pins the wording.
    if (std::string_view(c.iso) == "ERR") {
      EXPECT_TRUE(got.starts_with("ERR time.parse: ")) << c.text << " -> " << got;
    } else {
      EXPECT_EQ(got, c.iso) << c.text;
    }
  }
}

TEST(TimeParse, ObjectFieldsKindsAndOrder) {
  const auto r = Call("parse", {S("2026-10-31"), S("UTC")});
  ASSERT_TRUE(r.ok()) << Show(r);
  // Comparing vectors checks the order as well as the names, so moving a field in the object
  // breaks this test.
  EXPECT_EQ(r->AsObject()->Keys(),
            (std::vector<std::string>{"year", "month", "day", "hour", "minute", "second", "unix",
                                      "weekday", "unix_milli", "iso", "zone"}));
  EXPECT_EQ(Field(r, "year"), "2026:int16");
  EXPECT_EQ(Field(r, "month"), "10:int8");
  EXPECT_EQ(Field(r, "hour"), "0:int8");
  // The kinds follow the size of the value: 1793404800 still fits in 32 bits, while the same
  // moment in milliseconds needs 64.
  EXPECT_EQ(Field(r, "unix"), "1793404800:int32");
  EXPECT_EQ(Field(r, "unix_milli"), "1793404800000:int64");
  // 31 October 2026 is a Saturday, day 6 when Monday is 1.
  EXPECT_EQ(Field(r, "weekday"), "6:int8");
  EXPECT_EQ(Field(r, "zone"), "UTC:string");
}

// The zone argument decides how the result is shown, even when the text names an offset of its
// own. The moment stays the same and only the clock fields move, so 17:20:54Z becomes
// 20:20:54+03:00 in Istanbul.
TEST(TimeParse, OffsetsAreConvertedToTheZone) {
  const auto utc = Call("parse", {S("2026-10-31T20:20:54+03:00"), S("UTC")});
  EXPECT_EQ(Field(utc, "hour"), "17:int8");
  const auto ist = Call("parse", {S("2026-10-31T17:20:54Z"), S("Europe/Istanbul")});
  EXPECT_EQ(Field(ist, "iso"), "2026-10-31T20:20:54+03:00:string");
  EXPECT_EQ(Field(ist, "zone"), "Europe/Istanbul:string");
  // A zone with summer time: the offset follows the date.
  EXPECT_EQ(Field(Call("parse", {S("2026-07-01T12:00:00Z"), S("Europe/Berlin")}), "iso"),
            "2026-07-01T14:00:00+02:00:string");
  // Without an offset the text is a wall clock reading in the given zone. Noon in New York in
  // January is five hours behind UTC, so both sides must name the same unix second.
  EXPECT_EQ(Field(Call("parse", {S("2026-01-01 12:00"), S("America/New_York")}), "unix"),
            Field(Call("parse", {S("2026-01-01T17:00:00Z"), S("UTC")}), "unix"));
}

// LoadZone turns down four of these names by their spelling alone, before it looks at the disk.
// "Mars/Olympus" is well formed and fails later, because no such zone file exists.
TEST(TimeZones, UnknownNamesAndPathsAreRefused) {
  const char* want =
      "ERR time.now: bilinmeyen saat dilimi %s (ornek: \"Europe/Istanbul\", \"UTC\")";
  for (const char* name :
       {"Mars/Olympus", "/etc/passwd", "../zoneinfo/UTC", "Fixed/UTC+03:00", "localtime"}) {
    EXPECT_EQ(Show(Call("now", {S(name)})), base::Sprintf(want, base::Quote(name))) << name;
  }
  EXPECT_EQ(Field(Call("now", {S("Local")}), "zone"), "Local:string");
  // An empty name and a null argument both mean the local zone, the same as writing "Local".
  EXPECT_EQ(Field(Call("now", {S("")}), "zone"), "Local:string");
  EXPECT_EQ(Field(Call("now", {Value::Null()}), "zone"), "Local:string");
  EXPECT_EQ(Show(Call("now", {I(1)})),
            "ERR time.now icin 1. parametre metin olmalidir, int8 verildi");
}

// Unlike parse, at lets fields run over. February 2026 has 28 days, so its day 30 is 2 March.
// Month 13 is January 2027, and 23:60 on its first day is midnight of the second.
TEST(TimeAt, CarriesOverAndChecksItsArguments) {
  const auto march = Call("at", {I(2026), I(2), I(30)});
  EXPECT_EQ(Field(march, "month") + " " + Field(march, "day"), "3:int8 2:int8");
  const auto next = Call("at", {I(2026), I(13), I(1), I(23), I(60), I(0)});
  EXPECT_EQ(Field(next, "year") + " " + Field(next, "month") + " " + Field(next, "day") + " " +
                Field(next, "hour"),
            "2027:int16 1:int8 2:int8 0:int8");
  // Day 0 is the day before 1 March, which is 28 February in 2026.
  EXPECT_EQ(Field(Call("at", {I(2026), I(3), I(0)}), "day"), "28:int8");
  EXPECT_EQ(Show(Call("at", {I(2026), I(1)})), "ERR time.at 3-6 arasi parametre bekler, 2 verildi");
  EXPECT_EQ(Show(Call("at", {I(2026), I(1), S("1")})),
            "ERR time.at icin 3. parametre tamsayi olmalidir, string verildi");
  // There is no zone parameter among the three to six arguments; the fields are read in the local
  // zone.
  EXPECT_EQ(Field(Call("at", {I(2026), I(1), I(1)}), "zone"), "Local:string");
}

TEST(TimeFromUnix, EpochInUTC) {
  const auto r = Call("from_unix", {I(0), S("UTC")});
  EXPECT_EQ(Field(r, "iso"), "1970-01-01T00:00:00Z:string");
  // 1 January 1970 was a Thursday, day 4.
  EXPECT_EQ(Field(r, "weekday"), "4:int8");
  // Moments before the epoch are negative, and -1000 no longer fits int8.
  EXPECT_EQ(Field(Call("from_unix", {I(-1), S("UTC")}), "unix_milli"), "-1000:int16");
}

// At each position the longest token wins, and whatever is left over is copied: "YYY" is "YY"
// followed by a plain Y, giving "26Y". Single letters and the lower case "hh" and "yyyy" are not
// tokens. The last row checks that multi-byte letters next to a token come through whole.
TEST(TimeFormat, EveryToken) {
  // Month, day, hour, minute and second all differ, so a mix-up of two tokens, such as MM and mm,
  // shows in the output.
  const Value at = S("2026-03-04T05:06:07Z");
  struct Case {
    const char* pattern;
    const char* want;
  };
  const Case cases[] = {
      {"YYYY", "2026"},
      {"YY", "26"},
      {"YYY", "26Y"},
      {"MMMM", "March"},
      {"MMM", "Mar"},
      {"MM", "03"},
      {"M", "M"},
      {"DD", "04"},
      {"D", "D"},
      {"HH", "05"},
      {"mm", "06"},
      {"ss", "07"},
      {"hh:MM yyyy", "hh:03 yyyy"},
      {"YYYYY", "2026Y"},
      {"MMMMM", "MarchM"},
      {"DD MMMM YYYY HH:mm:ss", "04 March 2026 05:06:07"},
      {"", ""},
      {"şYYYYş", "ş2026ş"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Show(Call("format", {S(c.pattern), at})), std::string(c.want) + ":string")
        << c.pattern;
  }
}

TEST(TimeFormat, ZonesOfTheMoment) {
  const Value ist = S("Europe/Istanbul");
  // Two arguments keep the text's own offset; a third expresses the moment in that zone.
  EXPECT_EQ(Show(Call("format", {S("HH:mm"), S("2026-10-31T20:20:00+05:00")})), "20:20:string");
  // The text's Z fixes the moment and the third argument only shifts the display, three hours
  // ahead for Istanbul.
  EXPECT_EQ(Show(Call("format", {S("HH:mm"), S("2026-10-31T20:20:00Z"), ist})), "23:20:string");
  EXPECT_EQ(Show(Call("format", {S("DD MMMM YYYY HH:mm"), S("2026-10-31 20:20"), S("UTC")})),
            "31 October 2026 20:20:string");
  // A zone-less text with a zone argument is read in that zone.
  EXPECT_EQ(Show(Call("format", {S("HH"), S("2026-10-31 20:20"), ist})), "20:string");

  // A time object is read through its unix second and its zone.
  auto obj = runtime::NewObject();
  // Two fields are enough for format to accept an object; the calendar fields are not needed.
  // Second 0 prints as hour 02 because Istanbul was two hours ahead of UTC in 1970.
  obj->Set("unix", I(0));
  obj->Set("zone", S("Europe/Istanbul"));
  EXPECT_EQ(Show(Call("format", {S("HH"), Value(obj)})), "02:string");
  EXPECT_EQ(Show(Call("format", {S("HH"), Value(obj), S("UTC")})), "00:string");
  obj->Set("zone", S("Nowhere/Atall"));  // ignored: the local zone stays, no failure
  // Only success is checked, since the hour printed here depends on the machine's local zone.
  EXPECT_TRUE(Call("format", {S("HH"), Value(obj)}).ok());
  // With an explicit zone the result no longer depends on the machine, which proves that the unix
  // field was still read.
  EXPECT_EQ(Show(Call("format", {S("HH"), Value(obj), S("UTC")})), "00:string");
}

TEST(TimeFormat, BadTimeArguments) {
  const char* not_iso =
      "\"31.10.2026\" ISO tarih degil (ornek: 2026-10-31T20:20:54Z, "
      "2026-10-31 20:20:54, 2026-10-31)";
  EXPECT_EQ(Show(Call("format", {S("YYYY"), S("31.10.2026")})),
            std::string("ERR time.format icin 2. parametre: ") + not_iso);
  EXPECT_EQ(Show(Call("format", {S("YYYY"), Value(runtime::NewObject())})),
            "ERR time.format icin 2. parametre zaman nesnesi degil: 'unix' alani yok");
  // A unix field that is not an integer gives the same message as a missing one; 1.5 is not
  // rounded.
  auto float_unix = runtime::NewObject();
  float_unix->Set("unix", Value::Float(1.5));
  EXPECT_EQ(Show(Call("format", {S("YYYY"), Value(float_unix)})),
            "ERR time.format icin 2. parametre zaman nesnesi degil: 'unix' alani yok");
  // The content would parse as a date, but a raw text value is refused for its kind.
  EXPECT_EQ(Show(Call("format", {S("YYYY"), Value::Raw("2026-10-31")})),
            "ERR time.format icin 2. parametre zaman, tamsayi ya da ISO metni olmalidir, text "
            "verildi");
  EXPECT_EQ(Show(Call("format", {S("YYYY"), Value::Bool(true)})),
            "ERR time.format icin 2. parametre zaman, tamsayi ya da ISO metni olmalidir, bool "
            "verildi");
  // A plain integer is taken as unix seconds. The zone is given because second 0 still falls in
  // 1969 in zones west of Greenwich.
  EXPECT_EQ(Show(Call("format", {S("YYYY"), I(0), S("UTC")})), "1970:string");
  EXPECT_EQ(Show(Call("format", {})), "ERR time.format 1-3 arasi parametre bekler, 0 verildi");
}

// Results are whole seconds cut toward zero, so 500ms gives 0 and -1.5s gives -1. Apart from zero,
// every number needs a unit. 2562047h is the largest whole number of hours whose nanoseconds fit
// in 64 signed bits. Errors quote the text as it was passed, blanks included.
TEST(TimeSpan, Durations) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"500ms", "0:int8"},
      {"1.5h", "5400:int16"},
      {"2h45m", "9900:int16"},
      {"1h30m", "5400:int16"},
      {"-1m", "-60:int8"},
      {"-1.5s", "-1:int8"},
      {"1.5s", "1:int8"},
      {"0", "0:int8"},
      {"-0", "0:int8"},
      {" 10s ", "10:int8"},
      {".5m", "30:int8"},
      {"1000000us", "1:int8"},
      {"1000000\xC2\xB5s", "1:int8"},
      {"3000000000ns", "3:int8"},
      {"2562047h", "9223369200:int64"},
      {"abc", "ERR gecersiz sure: abc (ornek: 500ms, 30m, 24h)"},
      {" 5 ", "ERR gecersiz sure:  5  (ornek: 500ms, 30m, 24h)"},
      {"5d", "ERR gecersiz sure: 5d (ornek: 500ms, 30m, 24h)"},
      {"", "ERR gecersiz sure:  (ornek: 500ms, 30m, 24h)"},
      {"1.h", "3600:int16"},
      {".s", "ERR gecersiz sure: .s (ornek: 500ms, 30m, 24h)"},
      {"1h-5m", "ERR gecersiz sure: 1h-5m (ornek: 500ms, 30m, 24h)"},
      {"3000000h", "ERR gecersiz sure: 3000000h (ornek: 500ms, 30m, 24h)"},
      {"9223372036854775808ns", "ERR"},
  };
  for (const Case& c : cases) {
    const std::string got = Show(Call("span", {S(c.text)}));
    if (std::string_view(c.want) == "ERR") {
      EXPECT_TRUE(got.starts_with("ERR gecersiz sure: ")) << c.text << " -> " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.text;
    }
  }
  // The magnitude 2^63 fits only with a minus sign; the last table row is the same number without
  // one. ParseSpan is called directly because the script member would reduce the result to
  // seconds.
  EXPECT_EQ(ParseSpan("-9223372036854775808ns").value(), INT64_MIN);
}

TEST(TimeSleep, NegativeZeroAndStop) {
  EXPECT_EQ(Show(Call("sleep", {I(-1)})), "ERR time.sleep negatif sure kabul etmez");
  // Zero returns null without a pause, and the extra argument is not an error.
  EXPECT_EQ(Show(Call("sleep", {I(0), S("ignored")})), "null:null?");
  EXPECT_EQ(Show(Call("sleep", {})), "ERR time.sleep icin 1. parametre eksik");

  // The run's stop does not cut a pause short; the pause then ends with the stop's error.
  std::stop_source stop;
  // The stop is already requested when the sleep starts, so any early return would show up in the
  // elapsed time below.
  stop.request_stop();
  auto data = std::make_shared<runtime::ContextData>();
  // A context built by hand is the way to give the member a stop token that this test controls.
  data->done = stop.get_token();
  const runtime::Context ctx(data);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Show(CallMember(*Time(), "sleep", ctx, {I(150)})),
            "ERR calisma durduruldu: durdurma istegi geldi");
  // The steady clock is used because changes to the system time cannot move it.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));

  // The stop of the request the thread serves (its time limit, the stop deadline) does.
  std::stop_source request;
  // No run stop is set on this context, which leaves the request's stop as the one thing that can
  // end the long sleep early.
  const runtime::Context idle(std::make_shared<runtime::ContextData>());
  {
    const runtime::RequestStopScope serving(request.get_token());
    // Declared after the scope object, so the thread is joined before the scope ends and before
    // the stop source it refers to is destroyed.
    std::jthread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      request.request_stop();
    });
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(Show(CallMember(*Time(), "sleep", idle, {I(60'000)})),
              "ERR calisma durduruldu: durdurma istegi geldi");
    // The bound lies far below the 60 seconds asked for, yet leaves slow machines plenty of room
    // over the 20 ms until the stop.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  }
  // Outside the scope the thread serves no request.
  EXPECT_EQ(Show(CallMember(*Time(), "sleep", idle, {I(1)})), "null:null?");
}

// A run asked to stop ends right after its pause: no statement, no catch, no caller runs.
TEST(TimeSleep, AStopEndsTheRunAtThePause) {
  // Each script would print something if execution went on after the pause: in the next statement,
  // in a catch block, in the caller of a function, or after a loop. Empty output therefore shows
  // that nothing ran.
  const char* scripts[] = {
      "time.sleep(50)\nout(\"after\")\n",
      "try\n  time.sleep(50)\ncatch ($e)\n  out(\"caught\")\nend try\nout(\"after\")\n",
      "func nap()\n  time.sleep(50)\n  return 1\nend func\nout(nap())\n",
      "for $i in [1, 2, 3]\n  time.sleep(50)\n  $x = $i\nend for\nout($x)\n",
  };
  // The interpreters get a plain pointer to this registry, so it has to outlive each of them.
  std::unique_ptr<Registry> registry = Default();
  for (const char* body : scripts) {
    // Stopped before the run begins and while it runs: the same outcome.
    for (const bool before : {true, false}) {
      parser::ParseResult parsed =
          parser::Parse("sleep.tavik", std::string("package t\nuse time, out\n") + body);
      // Ends the test on a script that does not parse, so that a typo is not mistaken for a
      // stopped run.
      ASSERT_TRUE(parsed.errors.empty()) << body;
      std::ostringstream out;
      std::stop_source stop;
      interp::Options o;
      o.out = &out;
      // Both streams write to one buffer, so error output would also break the check for empty
      // output.
      o.err = &out;
      o.provider = registry.get();
      o.done = stop.get_token();
      if (before) stop.request_stop();
      std::shared_ptr<interp::Interp> in = interp::New(std::move(o));
      // Starts right away and races with Run. The 50 ms pause leaves time for the request to
      // arrive before the pause is over. When the stop was already requested, the second request
      // does nothing.
      std::jthread stopper([&] { stop.request_stop(); });
      const base::Status st = in->Run(parsed.program);
      ASSERT_FALSE(st.ok()) << body;
      EXPECT_EQ(testing::MessageOf(st.error()), "calisma durduruldu: durdurma istegi geldi")
          << body;
      EXPECT_EQ(out.str(), "") << body;
    }
  }
}

// The arguments have the wrong number and types on purpose; neither may cause an error. The exact
// time is unknown, so a lower bound stands in for it.
TEST(TimeUnix, IgnoresArguments) {
  const auto r = Call("unix", {S("x"), I(1)});
  ASSERT_TRUE(r.ok());
  EXPECT_GT(r->int_value(), 1'700'000'000);
  EXPECT_EQ(r->Type().String(), "int32");
}

}  // namespace
}  // namespace tavik::stdlib

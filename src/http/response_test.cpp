// Cookie calls and their Set-Cookie lines; the one-body rule; headers on the answer.

#include "http/response.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "runtime/array.h"
#include "runtime/heap.h"
#include "runtime/instance.h"
#include "runtime/object.h"
#include "stdlib/testing.h"

namespace tavik::http {
namespace {

using runtime::Value;

// Objects made here join a heap of the test's own, which breaks the cycles of bound methods
// when the test ends, as a run's heap does.
class ResponseTest : public ::testing::Test {
 protected:
  // Declared before scope_, which points to it: members are destroyed in reverse order, so the
  // scope ends while the heap still exists.
  runtime::Heap heap_;
  runtime::HeapScope scope_{&heap_};
};
using stdlib::testing::FakeRun;
using stdlib::testing::MessageOf;

// Takes the entries by value so that each one can be moved into the new object.
Value Options(std::vector<std::pair<std::string, Value>> entries) {
  auto o = runtime::NewObject();
  for (auto& [k, v] : entries) o->Set(k, std::move(v));
  return Value(std::move(o));
}

// Calls a method the way a script would, but without the interpreter. No receiver is passed, since
// the function read from the object is already bound to it.
base::Result<Value> Call(const Value& response, std::string_view method,
                         std::vector<Value> args, const FakeRun& run) {
  const runtime::Native* fn = response.AsInstance()->Methods.at(std::string(method)).AsNative();
  return fn->Fn(run.Context(), args);
}

// Goes through WriteTo, so the lines come in the order an answer would carry them. Values gives
// null when there is no such header, which becomes an empty list here.
std::vector<std::string> SetCookies(const Response& r) {
  httpserver::Header h;
  r.WriteTo(h);
  const auto* v = h.Values("Set-Cookie");
  return v ? *v : std::vector<std::string>{};
}

// An empty want stands for a call that succeeds but whose cookie yields no line.
struct CookieCase {
  std::vector<Value> args;
  std::string want;  // the Set-Cookie line, or "ERR <message>"
};

// The lifetime option counts minutes: 1 gives Max-Age=60, and the default of 7200 seconds is 120
// minutes. Zero leaves Max-Age out, a negative number gives Max-Age=0, and the float 1.5 falls
// back to the default.
TEST_F(ResponseTest, CookieCallsGiveTheirSetCookieLines) {
  const Value s = runtime::NewStr("Strict ");
  // Some rows pin down which input wins. SameSite=None brings Secure even when secure is false,
  // path beats cookie_path, yet cookie_samesite beats samesite. In a value, line breaks,
  // semicolons, quotes and backslashes are dropped, and what is left is quoted here because it
  // holds a space and a comma.
  const CookieCase cases[] = {
      {{runtime::NewStr("a"), runtime::NewStr("b")},
       "a=b; Path=/; Max-Age=7200; HttpOnly; SameSite=Lax"},
      {{runtime::NewStr("a"), runtime::NewStr("b"), Options({{"lifetime", runtime::NewInt(-1)}})},
       "a=b; Path=/; Max-Age=0; HttpOnly; SameSite=Lax"},
      {{runtime::NewStr("a"), runtime::NewStr("b"), Options({{"lifetime", runtime::NewInt(0)}})},
       "a=b; Path=/; HttpOnly; SameSite=Lax"},
      {{runtime::NewStr("a"), runtime::NewStr("b"), Options({{"lifetime", Value::Float(1.5)}})},
       "a=b; Path=/; Max-Age=7200; HttpOnly; SameSite=Lax"},
      {{runtime::NewStr("a"), runtime::NewStr("b"),
        Options({{"samesite", runtime::NewStr("NONE")}, {"secure", Value::Bool(false)}})},
       "a=b; Path=/; Max-Age=7200; HttpOnly; Secure; SameSite=None"},
      {{runtime::NewStr("a"), runtime::NewStr("b"), Options({{"samesite", s}})},
       "a=b; Path=/; Max-Age=7200; HttpOnly; SameSite=Strict"},
      {{runtime::NewStr("a"), runtime::NewStr("b"),
        Options({{"path", runtime::NewStr("/p")}, {"cookie_path", runtime::NewStr("/c")},
                 {"samesite", runtime::NewStr("strict")},
                 {"cookie_samesite", runtime::NewStr("none")}})},
       "a=b; Path=/p; Max-Age=7200; HttpOnly; Secure; SameSite=None"},
      {{runtime::NewStr("a"), runtime::NewStr("b"),
        Options({{"name", runtime::NewStr("renamed")}, {"domain", runtime::NewStr(".ex.com")},
                 {"httponly", Value::Bool(false)}, {"lifetime", runtime::NewInt(1)}})},
       "renamed=b; Path=/; Domain=ex.com; Max-Age=60; SameSite=Lax"},
      {{runtime::NewStr("a"), runtime::NewStr("x y,\r\nz;\"\\")},
       "a=\"x y,z\"; Path=/; Max-Age=7200; HttpOnly; SameSite=Lax"},
      {{runtime::NewStr("a"), runtime::NewStr("b"),
        Options({{"path", runtime::NewStr("/\r\nX-Evil: 1")}})},
       "a=b; Path=/X-Evil: 1; Max-Age=7200; HttpOnly; SameSite=Lax"},
      {{runtime::NewStr("bad name"), runtime::NewStr("b")}, ""},
      {{runtime::NewStr("a"), runtime::NewStr("b"), Options({{"samesite", runtime::NewStr("x")}})},
       "ERR http_response.cookie: samesite degeri Lax, Strict ya da None olmalidir, \"x\" "
       "verildi"},
  };
  FakeRun run;
  for (const CookieCase& c : cases) {
    // A fresh record for each case, so no cookie carries over from the one before.
    auto record = std::make_shared<Response>();
    const Value res = NewResponseInstance(record);
    auto r = Call(res, "cookie", c.args, run);
    // Failures and lines are compared with the same want, so an unexpected error, or a success
    // where "ERR ..." was expected, fails the test too.
    if (!r.ok()) {
      EXPECT_EQ("ERR " + MessageOf(r.error()), c.want);
      continue;
    }
    // The method returns its own receiver, which is what lets scripts chain calls.
    EXPECT_TRUE(r->SameAs(res));
    const auto lines = SetCookies(*record);
    EXPECT_EQ(lines.empty() ? std::string() : lines.front(), c.want);
  }
}

TEST_F(ResponseTest, AnUnknownCookieOptionIsRefusedByTheKeyCheck) {
  FakeRun run;
  const Value res = NewResponseInstance(std::make_shared<Response>());
  auto r = Call(res, "cookie",
                {runtime::NewStr("a"), runtime::NewStr("b"), Options({{"max_age", runtime::NewInt(1)}})},
                run);
  ASSERT_FALSE(r.ok());
  // Only the key is looked for, so the rest of the wording can change without breaking this test.
  EXPECT_NE(MessageOf(r.error()).find("max_age"), std::string::npos) << MessageOf(r.error());
}

// The calls set a=1, b=2 and a=3. The third overwrites the first in its slot, so the order is a
// then b, not b then a.
TEST_F(ResponseTest, OneCookieANameInThePlaceOfTheFirst) {
  FakeRun run;
  auto record = std::make_shared<Response>();
  const Value res = NewResponseInstance(record);
  ASSERT_TRUE(Call(res, "cookie", {runtime::NewStr("a"), runtime::NewStr("1")}, run).ok());
  ASSERT_TRUE(Call(res, "cookie", {runtime::NewStr("b"), runtime::NewStr("2")}, run).ok());
  ASSERT_TRUE(Call(res, "cookie", {runtime::NewStr("a"), runtime::NewStr("3")}, run).ok());
  // A Set-Cookie given as a header is stored with the headers, apart from the cookies. It neither
  // replaces a nor b, and WriteTo puts it out before them.
  ASSERT_TRUE(Call(res, "header", {runtime::NewStr("set-cookie"), runtime::NewStr("h=1")}, run).ok());
  ASSERT_TRUE(Call(res, "header", {runtime::NewStr("x-request-id"), runtime::NewStr("7")}, run).ok());
  httpserver::Header h;
  record->WriteTo(h);
  EXPECT_EQ(h.Get("X-Request-Id"), "7");
  EXPECT_EQ(*h.Values("Set-Cookie"),
            (std::vector<std::string>{"h=1", "a=3; Path=/; Max-Age=7200; HttpOnly; SameSite=Lax",
                                      "b=2; Path=/; Max-Age=7200; HttpOnly; SameSite=Lax"}));
}

TEST_F(ResponseTest, OnlyTheFirstBodyIsSent) {
  FakeRun run;
  auto record = std::make_shared<Response>();
  const Value res = NewResponseInstance(record);
  ASSERT_TRUE(Call(res, "send", {runtime::NewStr("<b>first</b>")}, run).ok());
  // These arguments pass every check, so the refusal can only come from the record already being
  // sent. The code 301 differs from the default 302, which shows below that the argument itself
  // was stored.
  const std::pair<const char*, std::vector<Value>> seconds[] = {
      {"send", {runtime::NewStr("x")}},
      {"json", {runtime::NewInt(1)}},
      {"redirect", {runtime::NewStr("/x"), runtime::NewInt(301)}},
  };
  for (const auto& [method, args] : seconds) {
    auto r = Call(res, method, args, run);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(MessageOf(r.error()), "http_response." + std::string(method) + ": yanit zaten gonderildi");
  }
  const Response::Result out = record->Read();
  EXPECT_EQ(out.body, "<b>first</b>");
  // Still empty, so the refused json call did not leave its content type behind.
  EXPECT_EQ(out.content_type, "");
  // The redirect after the body still changed status and Location.
  EXPECT_EQ(out.status, 301);
  httpserver::Header h;
  record->WriteTo(h);
  EXPECT_EQ(h.Get("Location"), "/x");
}

// Each call breaks a rule that is checked before Send. The status codes 99 and 600 lie just
// outside the two ends of the allowed range.
TEST_F(ResponseTest, MethodFailures) {
  struct Fail {
    const char* method;
    std::vector<Value> args;
    const char* want;
  };
  const Fail cases[] = {
      {"send", {Value(runtime::NewArray())},
       "http_response.send array gonderemez; JSON icin $res.json(...), HTML icin bir "
       "html_document ya da metin verin"},
      {"status", {runtime::NewInt(99)}, "http_response.status: gecersiz durum kodu 99 (100-599)"},
      {"status", {runtime::NewInt(600)}, "http_response.status: gecersiz durum kodu 600 (100-599)"},
      {"redirect", {runtime::NewStr("  ")}, "http_response.redirect: hedef adres bos olamaz"},
      {"redirect", {runtime::NewStr("/x"), runtime::NewInt(200)},
       "http_response.redirect: yonlendirme kodu 300-399 arasinda olmalidir, 200 verildi"},
      {"redirect", {runtime::NewStr("/x\nSet-Cookie: a=1")},
       "http_response.redirect: adres satir sonu iceremez"},
      {"document", {runtime::NewStr("x")},
       "http_response.document bir html_document bekler, string verildi; metin gondermek icin "
       "$res.send(...) kullanin"},
  };
  FakeRun run;
  for (const Fail& c : cases) {
    auto record = std::make_shared<Response>();
    auto r = Call(NewResponseInstance(record), c.method, c.args, run);
    ASSERT_FALSE(r.ok()) << c.method;
    EXPECT_EQ(MessageOf(r.error()), c.want);
    // A refused call must not use up the one body, so a script can still answer after the error.
    EXPECT_FALSE(record->Read().sent);
  }
}

}  // namespace
}  // namespace tavik::http

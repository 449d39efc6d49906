/*
 * Tests the security module at three levels. The header map is built directly from option objects,
 * whole scripts run against a fake request whose response records what is set on it, and the
 * module's members are called one by one with a fake context. Results and errors are both turned
 * into text, so one string comparison covers either outcome. The expected header texts depend on
 * the map's name order.
 */
#include "stdlib/security.h"

#include <gtest/gtest.h>

#include "interp/interp.h"
#include "parser/parser.h"
#include "runtime/array.h"
#include "runtime/heap.h"
#include "runtime/instance.h"
#include "stdlib/registry.h"
#include "stdlib/testing.h"

namespace tavik::stdlib {
namespace {

using runtime::Value;
using testing::CallMember;
using testing::FakeRun;
using testing::Show;

Value S(std::string_view s) { return runtime::NewStr(s); }
Value I(int64_t v) { return runtime::NewInt(v); }
// Keys are set in the order given, and the values are moved out of the by-value parameter.
Value Obj(std::vector<std::pair<std::string, Value>> entries) {
  runtime::Ref<runtime::Object> o = runtime::NewObject();
  for (auto& [k, v] : entries) o->Set(k, std::move(v));
  return Value(std::move(o));
}
Value Arr(std::vector<Value> items) { return Value(runtime::NewArray(std::move(items))); }

std::string Headers(const Value& options) {
  FakeRun run;
  // A Value that holds no object gives a null pointer here, which is how the tests ask for the
  // defaults without options.
  auto h = BuildSecurityHeaders(run.Context(), options.AsObject());
  if (!h) return "ERR " + testing::MessageOf(h.error());
  std::string out;
  for (const auto& [name, value] : *h) out += name + ": " + value + "\n";
  return out;
}

// Listed in ascending name order, as the map yields them, not in the order the code adds them.
constexpr const char* kFixed =
    "Referrer-Policy: strict-origin-when-cross-origin\n"
    "X-Content-Type-Options: nosniff\n"
    "X-Frame-Options: DENY\n";

TEST(SecurityHeaders, DefaultsAndOptions) {
  runtime::Heap heap;
  // The heap is declared before its scope, so the scope ends first and never refers to a destroyed
  // heap.
  runtime::HeapScope scope(&heap);
  EXPECT_EQ(Headers(Value()), kFixed);
  EXPECT_EQ(Headers(Obj({})), kFixed);
  // "Strict-Transport-Security" sorts after "Referrer-Policy" and before the names starting with
  // "X", so its line goes in just before "X-C".
  EXPECT_EQ(Headers(Obj({{"hsts_days", I(365)}})),
            std::string(kFixed).insert(
                std::string(kFixed).find("X-C"),
                "Strict-Transport-Security: max-age=31536000; includeSubDomains\n"));
  // Values of another kind, empty texts and days of 0 or fewer are ignored.
  EXPECT_EQ(Headers(Obj({{"hsts_days", I(0)}, {"frame_options", S("")}})), kFixed);
  EXPECT_EQ(Headers(Obj({{"hsts_days", S("365")}, {"referrer_policy", I(1)}})), kFixed);
  EXPECT_EQ(Headers(Obj({{"hsts_days", I(-1)}})), kFixed);
  // One option is a Raw value, to show that both text kinds are accepted. X-Content-Type-Options
  // has no option and stays as it was.
  EXPECT_EQ(Headers(Obj({{"frame_options", S("SAMEORIGIN")},
                         {"referrer_policy", Value::Raw("no-referrer")},
                         {"content_security_policy", S("default-src 'self'")},
                         {"permissions_policy", S("camera=()")}})),
            "Content-Security-Policy: default-src 'self'\n"
            "Permissions-Policy: camera=()\n"
            "Referrer-Policy: no-referrer\n"
            "X-Content-Type-Options: nosniff\n"
            "X-Frame-Options: SAMEORIGIN\n");
  // The seconds of a huge number of days do not wrap around.
  EXPECT_NE(Headers(Obj({{"hsts_days", I(INT64_MAX)}})).find("max-age=9223372036854720000;"),
            std::string::npos);
  // A misspelled key is reported together with the closest known key.
  EXPECT_EQ(Headers(Obj({{"hsts_day", I(1)}})),
            "ERR security.headers: bilinmeyen ayar \"hsts_day\"; \"hsts_days\" mi demek "
            "istediniz?");
}

// A request whose response records the headers set on it.
struct FakeResponse {
  Value request;
  // Shared with the native `header` method, so the test still sees what was recorded after the
  // struct has been returned or copied.
  std::shared_ptr<std::vector<std::string>> set = std::make_shared<std::vector<std::string>>();
};
FakeResponse MakeRequest(const char* response_class) {
  FakeResponse f;
  runtime::Ref<runtime::Instance> response = runtime::NewInstance(response_class);
  auto set = f.set;
  // The lambda holds its own reference to the list. It reads two arguments without checking their
  // count, so it relies on being called with a name and a value.
  response->Methods["header"] = Value(runtime::NewNative(
      "http_response.header", [set](const runtime::Context&, runtime::Args args) {
        set->push_back(std::string(args[0].text()) + ": " + std::string(args[1].text()));
        return base::Result<Value>(Value::Null());
      }));
  runtime::Ref<runtime::Instance> request = runtime::NewInstance("http_request");
  // The code under test finds the response through this field of the request.
  request->Fields->Set("response", Value(response));
  f.request = Value(request);
  return f;
}

// Runs a script as a whole program with `request` as the current one and returns its output.
// Normal output, error output and a failed run's message share one stream, so an unexpected error
// shows up in the comparison.
std::string RunWithRequest(const Value& request, std::string_view source) {
  // The interpreter gets only a raw pointer to the registry, so the registry is declared first and
  // outlives it.
  std::unique_ptr<Registry> registry = Default();
  std::ostringstream out;
  interp::Options o;
  o.out = &out;
  o.err = &out;
  o.file = "headers.tavik";
  o.provider = registry.get();
  o.request = request;
  std::shared_ptr<interp::Interp> in = interp::New(std::move(o));
  parser::ParseResult parsed = parser::Parse("headers.tavik", std::string(source));
  EXPECT_TRUE(parsed.errors.empty());
  if (auto st = in->Run(parsed.program); !st) out << "error: " << st.error().Message() << "\n";
  // Clean-ups run before the text is read, so anything they print is part of the result.
  in->RunCleanups();
  return out.str();
}

TEST(SecurityHeaders, SetOnTheCurrentResponseInNameOrder) {
  FakeResponse f = MakeRequest("http_response");
  // The script prints the call's result, and "null" shows that it succeeded; the headers
  // themselves are seen only in the recorded list.
  EXPECT_EQ(
      RunWithRequest(f.request,
                     "package t\nuse out, security\n"
                     "out(security.headers({hsts_days: 1, frame_options: \"SAMEORIGIN\"}))\n"),
      "null\n");
  // The recorded order is the map's name order, whatever the order of the script's options. One
  // day gives 86400 seconds.
  EXPECT_EQ(*f.set, (std::vector<std::string>{
                        "Referrer-Policy: strict-origin-when-cross-origin",
                        "Strict-Transport-Security: max-age=86400; includeSubDomains",
                        "X-Content-Type-Options: nosniff",
                        "X-Frame-Options: SAMEORIGIN",
                    }));
  // Without a request, or with a response of another class, nothing is set.
  FakeResponse other = MakeRequest("something_else");
  EXPECT_EQ(
      RunWithRequest(other.request, "package t\nuse out, security\nout(security.headers())\n"),
      "null\n");
  // This response has a working `header` method too, so an empty list shows that the class name
  // alone kept it from being called.
  EXPECT_TRUE(other.set->empty());
  EXPECT_EQ(RunWithRequest(Value(), "package t\nuse out, security\nout(security.headers())\n"),
            "null\n");
}

// Calls the functions through the module's member table, so the registered names are tested along
// with the results. Expected texts have the form value:type, or "ERR " and the message.
TEST(SecurityModule, IdentifierAndEscapeLike) {
  runtime::Heap heap;
  runtime::HeapScope scope(&heap);
  FakeRun run;
  const auto m = SecurityModule();
  struct Case {
    const char* member;
    std::vector<Value> args;
    const char* want;
  };
  // The identifier cases cover a match, the fallback to the first name, case sensitivity and a
  // first item that is not text. The sanitize_html case expects type "text" instead of "string",
  // which pins down the Raw result.
  const Case cases[] = {
      {"identifier", {S("name"), Arr({S("id"), S("name")})}, "name:string"},
      {"identifier", {S("nope"), Arr({S("id"), S("name")})}, "id:string"},
      {"identifier", {S("Name"), Arr({S("id"), S("name")})}, "id:string"},
      {"identifier", {S("id; DROP TABLE x"), Arr({S("id")})}, "id:string"},
      {"identifier", {S("x"), Arr({I(1), S("y")})}, ":string"},
      {"identifier", {S("y"), Arr({I(1), S("y")})}, "y:string"},
      {"identifier", {S("x"), Arr({})}, "ERR security.identifier: izin listesi bos olamaz"},
      {"identifier",
       {S("x"), S("id")},
       "ERR security.identifier ikinci arguman olarak izin verilen adlarin dizisini bekler, "
       "string verildi"},
      {"identifier", {S("x")}, "ERR security.identifier 2 parametre bekler, 1 verildi"},
      {"escape_like", {S("50%_a\\b")}, "50\\%\\_a\\\\b:string"},
      {"escape_like", {S("plain")}, "plain:string"},
      {"escape_like",
       {I(1)},
       "ERR security.escape_like icin 1. parametre metin olmalidir, int8 verildi"},
      {"sanitize_html", {S("<b onclick=x>hi</b><i>")}, "<b>hi</b><i>:text"},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(Show(CallMember(*m, k.member, run.Context(), k.args)), k.want) << k.member;
  }
}

}  // namespace
}  // namespace tavik::stdlib

/*
 * Checks the reader by turning the sink calls into a text trace, so that order, nesting and exact
 * number text are compared as one string. Further tests cover the count of consumed bytes,
 * malformed input and the depth bound. The last test is about base::AppendJSONString, which the
 * trace itself uses to quote strings and keys.
 */
#include "stdlib/json_reader.h"

#include <gtest/gtest.h>

#include <string>

#include "base/jsonstring.h"

namespace tavik::stdlib {
namespace {

// Writes what it receives as a compact trace: numbers as #text, strings quoted as JSON.
class TraceSink : public JSONSink {
 public:
  std::string trace;
  void Null() override { trace += "null "; }
  void Bool(bool b) override { trace += b ? "true " : "false "; }
  void String(std::string_view s) override { base::AppendJSONString(trace, s), trace += ' '; }
  // The # keeps a number apart from other parts and shows its text unconverted, so -0 and 1.0 must
  // keep their spelling.
  void Number(std::string_view text) override { trace += "#", trace += text, trace += ' '; }
  void BeginArray() override { trace += "[ "; }
  void EndArray() override { trace += "] "; }
  void BeginObject() override { trace += "{ "; }
  void Key(std::string_view k) override { base::AppendJSONString(trace, k), trace += ": "; }
  void EndObject() override { trace += "} "; }
};

TEST(ReadJSON, ValuesAndExactNumbers) {
  const std::pair<const char*, const char*> cases[] = {
      {"null", "null "},
      {" true ", "true "},
      {"[1, -0, 1.0, 1e400, 9223372036854775808, -1E-2]",
       "[ #1 #-0 #1.0 #1e400 #9223372036854775808 #-1E-2 ] "},
      {"{\"b\":1,\"a\":[false,\"x\"]}", "{ \"b\": #1 \"a\": [ false \"x\" ] } "},
      {"\"\\u00e7\\n\"", "\"\xc3\xa7\\n\" "},
      {"\"a\xff"
       "b\"",
       "\"a\xef\xbf\xbd"
       "b\" "},  // an invalid byte reads as U+FFFD
      {"{\"\xc3\":0}", "{ \"\xef\xbf\xbd\": #0 } "},
  };
  for (auto [in, want] : cases) {
    TraceSink sink;
    auto n = ReadJSON(in, sink);
    ASSERT_TRUE(n.ok()) << in << ": " << n.error().Message();
    EXPECT_EQ(sink.trace, want) << in;
  }
}

// The count includes blanks after the value: "[1] x" gives 4, three bytes for the array and one
// for the space, while "1x" gives 1.
TEST(ReadJSON, StopsAfterFirstValue) {
  const std::pair<const char*, size_t> cases[] = {{"[1] x", 4}, {"1x", 1}, {"{} {}", 3}};
  for (auto [in, consumed] : cases) {
    TraceSink sink;
    auto n = ReadJSON(in, sink);
    ASSERT_TRUE(n.ok()) << in << ": " << n.error().Message();
    EXPECT_EQ(*n, consumed) << in;
  }
}

// The last input is a lone surrogate written as an escape. It is refused, unlike raw invalid
// bytes, which are replaced.
TEST(ReadJSON, Faults) {
  for (const char* in : {"", "   ", "[1,", "{\"a\" 1}", "[1,]", "'x'", "tru", "\"\\ud800\""}) {
    TraceSink sink;
    EXPECT_FALSE(ReadJSON(in, sink).ok()) << in;
  }
}

TEST(ReadJSON, DepthLimit) {
  // Puts the number 1 inside the given count of arrays, so nested(2) is [[1]].
  auto nested = [](int depth) {
    return std::string(static_cast<size_t>(depth), '[') + "1" +
           std::string(static_cast<size_t>(depth), ']');
  };
  TraceSink ok;
  EXPECT_TRUE(ReadJSON(nested(kJSONMaxDepth), ok).ok());
  TraceSink deep;
  EXPECT_FALSE(ReadJSON(nested(kJSONMaxDepth + 1), deep).ok());
}

// Inputs are std::string because one holds a zero byte, kept by the explicit length 3. In
// a\xff\xc3( the \xc3 lacks its continuation byte, so it is replaced alone and the parenthesis
// survives.
TEST(AppendJSONString, Escapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"a<b&c>", "\"a\\u003cb\\u0026c\\u003e\""},
      {"\"\\", "\"\\\"\\\\\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {std::string("\x01\x1f\0", 3), "\"\\u0001\\u001f\\u0000\""},
      {"\x7f/'", "\"\x7f/'\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", "\"\\u2028\\u2029\""},
      {"\xc3\xa7\xf0\x9f\x98\x80", "\"\xc3\xa7\xf0\x9f\x98\x80\""},
      {"a\xff\xc3(", "\"a\\ufffd\\ufffd(\""},
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // an encoded surrogate is three bad bytes
  };
  for (const auto& [in, want] : cases) {
    std::string out;
    base::AppendJSONString(out, in);
    EXPECT_EQ(out, want);
  }
}

}  // namespace
}  // namespace tavik::stdlib

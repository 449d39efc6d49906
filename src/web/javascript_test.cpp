// The page script tag: one element for every registered block, placed before the last </body>.

#include "web/javascript.h"

#include <gtest/gtest.h>

#include "jscompile/runtime.h"
#include "runtime/heap.h"
#include "runtime/instance.h"
#include "runtime/object.h"
#include "stdlib/testing.h"

namespace tavik::web {
namespace {

using runtime::Value;

// Objects made here join a heap of the test's own, which breaks the cycles of bound methods
// when the test ends, as a run's heap does.
class ScriptTagTest : public ::testing::Test {
 protected:
  // Declared before the scope that points to it: members are destroyed in reverse order, so the
  // scope ends while the heap still exists.
  runtime::Heap heap_;
  runtime::HeapScope scope_{&heap_};
};

// Builds a block instance by hand with just a `source` field, so no script has to be compiled.
Value Block(std::string_view source) {
  auto b = runtime::NewInstance("javascript_block");
  b->Fields->Set("source", runtime::NewStr(source));
  return Value(std::move(b));
}

// A server object whose collection holds `blocks`, registered through its own method.
Value Server(std::vector<Value> blocks) {
  auto server = runtime::NewInstance("http_server");
  const Value js = NewScriptCollection();
  server->Fields->Set("javascript", js);
  // With no blocks the method is not called at all, which leaves the collection as it was created.
  if (!blocks.empty()) {
    stdlib::testing::FakeRun run;
    const runtime::Native* reg = js.AsInstance()->Methods.at("register").AsNative();
    EXPECT_TRUE(reg->Fn(run.Context(), blocks).ok());
  }
  return Value(std::move(server));
}

// Advances by one byte after each hit, so overlapping occurrences count too.
size_t Count(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(ScriptTagTest, TwoBlocksGiveOneElementAfterTheRuntime) {
  const Value server = Server({Block("A();"), Block("B();")});
  const std::string page = InjectScripts(server, "<html><body>x</body></html>");
  EXPECT_EQ(Count(page, "<script>"), 1u);
  const std::string runtime(jscompile::Runtime());
  const size_t at = page.find("<script>\n");
  ASSERT_NE(at, std::string::npos);
  // Comparing the whole tail pins the order (runtime, then blocks as registered), the single
  // newline between them, and the absence of one before the closing tag.
  EXPECT_EQ(page.substr(at), "<script>\n" + runtime + "\nA();\nB();</script></body></html>");
}

// Covers a page without a body tag, one with two closing tags where the last counts, and one that
// already holds the runtime and must come back unchanged.
TEST_F(ScriptTagTest, PlacesAndSkips) {
  const Value server = Server({Block("A();")});
  const std::string tag = ScriptTag(server);
  const struct {
    std::string page;
    std::string want;
  } cases[] = {
      {"no body", "no body" + tag},
      {"a</body>b</body>c", "a</body>b" + tag + "</body>c"},
      {"<script>window.tavik = {}</script></body>", "<script>window.tavik = {}</script></body>"},
  };
  for (const auto& c : cases) EXPECT_EQ(InjectScripts(server, c.page), c.want);
  EXPECT_EQ(ScriptTag(Server({})), "");
  EXPECT_EQ(InjectScripts(Server({}), "<body></body>"), "<body></body>");
}

// The valid block comes before the integer in the same call, so the test shows that a refused
// argument does not undo those accepted ahead of it.
TEST_F(ScriptTagTest, RegisterRefusesOtherValuesAndKeepsEarlierOnes) {
  const Value server = Server({});
  // The collection is read back from the server's field, so the call below and ScriptTag work on
  // the same object.
  const Value js = *server.AsInstance()->Fields->Get("javascript");
  stdlib::testing::FakeRun run;
  const Value args[] = {Block("A();"), runtime::NewInt(5)};
  auto r = js.AsInstance()->Methods.at("register").AsNative()->Fn(run.Context(), args);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(stdlib::testing::MessageOf(r.error()),
            "http_server.javascript.register bir javascript blogu bekler, int8 verildi (blok "
            "'javascript <ad> ... end javascript' ile tanimlanir)");
  EXPECT_NE(ScriptTag(server).find("A();"), std::string::npos);
}

}  // namespace
}  // namespace tavik::web

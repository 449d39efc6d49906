// The page script tag: one element for every registered block, placed before the last </body>.

#include "page/javascript.h"

#include <gtest/gtest.h>

#include "jscompile/runtime.h"
#include "runtime/heap.h"
#include "runtime/instance.h"
#include "runtime/object.h"
#include "stdlib/testing.h"

namespace tavik::page {
namespace {

using runtime::Value;

// Objects made here join a heap of the test's own, which breaks the cycles of bound methods
// when the test ends, as a run's heap does.
class ScriptTagTest : public ::testing::Test {
 protected:
  // Declared before the scope that points to it, so it is destroyed after that scope.
  runtime::Heap heap_;
  runtime::HeapScope scope_{&heap_};
};

// Sets just what BlockSource looks at: the class name and a text `source`.
Value Block(std::string_view source) {
  auto b = runtime::NewInstance("javascript_block");
  b->Fields->Set("source", runtime::NewStr(source));
  return Value(std::move(b));
}

// A collection holding `blocks`, registered through its own method.
Value Scripts(std::vector<Value> blocks) {
  const Value js = NewScriptCollection();
  // `register` wants at least one argument, so an empty collection is made without calling it.
  if (!blocks.empty()) {
    stdlib::testing::FakeRun run;
    // The method already carries its collection, so only the blocks are passed.
    const runtime::Native* reg = js.AsInstance()->Methods.at("register").AsNative();
    EXPECT_TRUE(reg->Fn(run.Context(), blocks).ok());
  }
  return js;
}

size_t Count(std::string_view text, std::string_view what) {
  size_t n = 0;
  // The search resumes one byte after each hit, so overlapping matches count too: "aa" is found
  // twice in "aaa".
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(ScriptTagTest, TwoBlocksGiveOneElementAfterTheRuntime) {
  const Value scripts = Scripts({Block("A();"), Block("B();")});
  const std::string page = InjectScripts(scripts, "<html><body>x</body></html>");
  EXPECT_EQ(Count(page, "<script>"), 1u);
  const std::string runtime(jscompile::Runtime());
  const size_t at = page.find("<script>\n");
  // Stops the test here, since substr below would throw on npos.
  ASSERT_NE(at, std::string::npos);
  // Comparing through to the end of the page fixes the order of the blocks, the line breaks and
  // the place before "</body>" at once.
  EXPECT_EQ(page.substr(at), "<script>\n" + runtime + "\nA();\nB();</script></body></html>");
}

TEST_F(ScriptTagTest, PlacesAndSkips) {
  const Value scripts = Scripts({Block("A();")});
  const std::string tag = ScriptTag(scripts);
  // In order: no "</body>", so the tag goes last; two of them, so it goes before the second; and a
  // page already holding the runtime marker, which stays unchanged although a block is registered.
  const struct {
    std::string page;
    std::string want;
  } cases[] = {
      {"no body", "no body" + tag},
      {"a</body>b</body>c", "a</body>b" + tag + "</body>c"},
      {"<script>window.tavik = {}</script></body>", "<script>window.tavik = {}</script></body>"},
  };
  for (const auto& c : cases) EXPECT_EQ(InjectScripts(scripts, c.page), c.want);
  // With nothing registered even the runtime is left out.
  EXPECT_EQ(ScriptTag(Scripts({})), "");
  EXPECT_EQ(InjectScripts(Scripts({}), "<body></body>"), "<body></body>");
}

TEST_F(ScriptTagTest, RegisterRefusesOtherValuesAndKeepsEarlierOnes) {
  const Value js = Scripts({});
  stdlib::testing::FakeRun run;
  // The valid block comes first, so it has been appended by the time 5 is refused.
  const Value args[] = {Block("A();"), runtime::NewInt(5)};
  auto r = js.AsInstance()->Methods.at("register").AsNative()->Fn(run.Context(), args);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(stdlib::testing::MessageOf(r.error()),
            "http_server.javascript.register bir javascript blogu bekler, int8 verildi (blok "
            "'javascript <ad> ... end javascript' ile tanimlanir)");
  // ScriptTag reads the `items` field, so this also shows that `register` appended to the array
  // the field holds.
  EXPECT_NE(ScriptTag(js).find("A();"), std::string::npos);
}

}  // namespace
}  // namespace tavik::page

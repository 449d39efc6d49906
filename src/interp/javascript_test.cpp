// Javascript blocks are compiled once per parsed program: every run and request re-run of the
// program binds its own `javascript_block` object over the same compiled texts.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "interp/interp.h"
#include "parser/parser.h"
#include "runtime/instance.h"
#include "runtime/object.h"
#include "runtime/test_provider.h"

namespace tavik::interp {

using runtime::Binding;
using runtime::Context;
using runtime::Env;
using runtime::Instance;
using runtime::Provider;
using runtime::Value;

namespace {

std::shared_ptr<const ast::Program> Parse(const std::string& source) {
  parser::ParseResult r = parser::Parse("/app/page.tavik", source);
  EXPECT_TRUE(r.errors.empty()) << source;
  return r.program;
}

const std::string kPage =
    "package page\n"
    "javascript ui\n"
    "    func greet($name)\n"
    "        $name as string = \"merhaba \" + $name\n"
    "        return $name\n"
    "    end func\n"
    "end javascript\n"
    "$page = ui\n";

// An interpreter over `program` whose loader hands back the same parsed program, as the parse
// cache does while the file is unchanged.
std::shared_ptr<Interp> NewOver(const std::shared_ptr<const ast::Program>& program,
                                Provider* provider) {
  Options o;
  o.file = "/app/page.tavik";
  o.provider = provider;
  o.loader = [program](const std::string&) {
    return base::Result<std::shared_ptr<const ast::Program>>(program);
  };
  return New(std::move(o));
}

// The block value the script bound to $page.
Instance* PageBlock(Env& globals) {
  Binding* b = globals.Lookup("page");
  return b ? b->value.AsInstance() : nullptr;
}

// Where the text of the block's `source` lives.
const char* SourceText(Env& globals) {
  Instance* block = PageBlock(globals);
  const Value* source = block ? block->Fields->Get("source") : nullptr;
  return source ? source->text().data() : nullptr;
}

TEST(JavaScriptBlocks, RunsOfOneProgramShareTheCompiledText) {
  const auto program = Parse(kPage);
  runtime::testing::TestProvider provider;
  const auto first = NewOver(program, &provider);
  const auto second = NewOver(program, &provider);
  ASSERT_TRUE(first->Run(program).ok());
  ASSERT_TRUE(second->Run(program).ok());
  const char* text = SourceText(first->Globals());
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(SourceText(second->Globals()), text);
  // Each interpreter has a block object of its own.
  EXPECT_NE(PageBlock(first->Globals()), PageBlock(second->Globals()));
  EXPECT_EQ(PageBlock(first->Globals())->Fields->Get("name")->text(), "ui");

  // Another parse of the same text is another program, compiled anew.
  const auto reparsed = Parse(kPage);
  const auto third = NewOver(reparsed, &provider);
  ASSERT_TRUE(third->Run(reparsed).ok());
  EXPECT_NE(SourceText(third->Globals()), text);
  EXPECT_EQ(std::string_view(SourceText(third->Globals())), std::string_view(text));
}

TEST(JavaScriptBlocks, ConcurrentRerunsShareTheCompiledText) {
  const auto program = Parse(kPage);
  constexpr int kThreads = 6;
  constexpr int kReruns = 4;
  std::vector<std::vector<const char*>> seen(kThreads);
  {
    std::vector<std::jthread> threads;
    for (std::vector<const char*>& texts : seen) {
      threads.emplace_back([&] {
        runtime::testing::TestProvider provider;
        const auto top = NewOver(program, &provider);
        if (!top->Run(program).ok()) return;
        texts.push_back(SourceText(top->Globals()));
        for (int i = 0; i < kReruns; ++i) {
          const base::Status st =
              top->RerunWith(Value::Null(), {}, [&](Env& globals, const Context&) {
                texts.push_back(SourceText(globals));
                return base::Status();
              }, {}, nullptr);
          EXPECT_TRUE(st.ok()) << st.error().Message();
        }
        top->RunCleanups();
      });
    }
  }
  const char* text = seen[0].empty() ? nullptr : seen[0][0];
  ASSERT_NE(text, nullptr);
  for (const std::vector<const char*>& texts : seen) {
    EXPECT_EQ(texts, std::vector<const char*>(1 + kReruns, text));
  }
}

TEST(JavaScriptBlocks, ARefusalIsKeptAndReportedByEveryRun) {
  const auto program = Parse(
      "package page\n"
      "javascript ui\n"
      "    func f()\n"
      "        with $x\n"
      "        end with\n"
      "    end func\n"
      "end javascript\n");
  base::Error errors[2];
  for (base::Error& err : errors) {
    const auto in = NewOver(program, nullptr);
    const base::Status st = in->Run(program);
    ASSERT_FALSE(st.ok());
    err = st.error();
  }
  EXPECT_EQ(errors[0].Message(),
            "/app/page.tavik:4:9: 'with' javascript blogunda kullanilamaz; zincirleme yerine "
            "cagrilar tek tek yazilir");
  EXPECT_EQ(errors[1].Message(), errors[0].Message());
  // The very same error value, not a second compilation's.
  EXPECT_EQ(errors[1].Detail().get(), errors[0].Detail().get());
}

}  // namespace
}  // namespace tavik::interp

#include "page/html_document.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "runtime/array.h"
#include "runtime/func.h"
#include "runtime/heap.h"
#include "runtime/instance.h"
#include "runtime/module.h"
#include "runtime/object.h"
#include "ssr/escape_testing.h"

namespace tavik::page {
namespace {

using runtime::Value;
using runtime::ValueKind;

using ssr::PlainEscape;

// html_document.escape and body.add of a text, which hand a text with nothing to escape on
// shared, against a plain escaper over random texts given as texts and as HTML: all five
// escaped bytes, UTF-8, empty.
TEST(HTMLDocumentEscape, MatchesPlainEscaper) {
  runtime::Heap heap;  // a run's, breaking the document's cycles at the end
  const runtime::HeapScope scope{&heap};
  const auto module = HTMLDocumentModule();
  const runtime::Native* escape = module->Members.at("escape").AsNative();
  ASSERT_NE(escape, nullptr);
  const runtime::Context ctx(std::make_shared<runtime::ContextData>());
  auto doc = NewHTMLDocument(ctx, {});
  ASSERT_TRUE(doc.ok());
  const runtime::Instance* body = doc->AsInstance()->Fields->Get("body")->AsInstance();
  const runtime::Native* add = body->Methods.at("add").AsNative();
  const runtime::Array* parts = body->Fields->Get("parts")->AsArray();
  // Fixed seeds, so a failure replays; TAVIK_SEED=<n> runs another one.
  std::vector<unsigned> seeds = {1, 2, 3};
  if (const char* given = std::getenv("TAVIK_SEED")) {
    seeds = {static_cast<unsigned>(std::stoul(given))};
  }
  const std::vector<std::string_view> pieces = {"&", "<", ">", "\"", "'", "a", "konu ", "ü", "✓",
                                                "\xf0\x9f\x98\x80", " ", "&amp;"};
  for (const unsigned seed : seeds) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    for (int round = 0; round < 3000; ++round) {
      // Half of the texts clean, so that the shared answer is taken often.
      const bool clean = round % 2 == 0;
      std::string in;
      // Some long enough to take the escaper's path for long texts.
      for (size_t n = rng() % (round % 10 == 1 ? 300 : 40); n > 0; --n) {
        in += pieces[clean ? 5 + rng() % (pieces.size() - 6) : rng() % pieces.size()];
      }
      const Value arg = round % 3 == 0 ? Value::Raw(in) : runtime::NewStr(in);
      const std::vector<Value> args = {arg};
      auto got = escape->Fn(ctx, args);
      ASSERT_TRUE(got.ok()) << in;
      ASSERT_TRUE(got->is(ValueKind::Str)) << in;
      const std::string want = PlainEscape(in);
      ASSERT_EQ(got->text(), want) << in;
      if (arg.is(ValueKind::Str)) {  // kept by body.add as the HTML it stands for
        ASSERT_TRUE(add->Fn(ctx, args).ok());
        const Value& part = parts->Items.back();
        ASSERT_TRUE(part.is(ValueKind::Raw)) << in;
        ASSERT_EQ(part.text(), want) << in;
      }
      if (want != in) continue;
      // Shared: the same buffer (a short text is held inline, so compared by bytes).
      if (arg.is(ValueKind::Str)) {
        EXPECT_TRUE(got->SameText(arg)) << "not shared: " << in;
      } else if (in.size() > 16) {
        EXPECT_EQ(got->text().data(), arg.text().data()) << "not shared: " << in;
      }
    }
  }
  // The checks come before any escaping.
  EXPECT_FALSE(escape->Fn(ctx, {}).ok());
  const std::vector<Value> number = {runtime::NewInt(5)};
  EXPECT_FALSE(escape->Fn(ctx, number).ok());
}

// The body a layout reads as one text (raw parts copied straight into place when every part is
// raw HTML) against the parts the page model reads one by one, joined by line feeds, over random
// bodies: raw HTML, texts and other values put into `parts` directly, none at all.
TEST(HTMLDocumentJoinedBody, MatchesPartsJoined) {
  runtime::Heap heap;
  const runtime::HeapScope scope{&heap};
  const runtime::Context ctx(std::make_shared<runtime::ContextData>());
  std::mt19937 rng(7);
  const std::vector<std::string> texts = {
      "", "<li>", "a & b", "x\ny", "<p class=\"c\">", std::string(300, 'z'), "ü✓"};
  for (int round = 0; round < 2000; ++round) {
    auto doc = NewHTMLDocument(ctx, {});
    ASSERT_TRUE(doc.ok());
    const runtime::Instance* body = doc->AsInstance()->Fields->Get("body")->AsInstance();
    runtime::Array* parts = body->Fields->Get("parts")->AsArray();
    const bool all_raw = round % 2 == 0;
    for (size_t n = rng() % 12; n > 0; --n) {
      const std::string& text = texts[rng() % texts.size()];
      switch (all_raw ? 0 : rng() % 4) {
        case 0:
          parts->Items.push_back(Value::Raw(text));
          break;
        case 1:
          parts->Items.push_back(runtime::NewStr(text));
          break;
        case 2:
          parts->Items.push_back(runtime::NewInt(static_cast<int64_t>(rng() % 100)));
          break;
        default:
          parts->Items.push_back(Value::Bool(rng() % 2 == 0));
          break;
      }
    }
    auto joined = JoinedPageFrom(ctx, *doc);
    auto model = DocumentFrom(ctx, *doc);
    ASSERT_TRUE(joined.ok());
    ASSERT_TRUE(model.ok());
    std::string want;
    for (const std::string& part : model->Body.Parts()) {
      if (&part != &model->Body.Parts().front()) want += '\n';
      want += part;
    }
    ASSERT_EQ(joined->body, want) << "round " << round;
    ASSERT_EQ(joined->body_parts, parts->Items.size());
  }
}

}  // namespace
}  // namespace tavik::page

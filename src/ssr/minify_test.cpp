/*
 * Pins the output of the HTML and JavaScript shrinkers byte for byte with two tables of inputs and
 * expected texts, then feeds both the same generated short inputs, where just a size bound and the
 * final line feed are checked. The tables share one case type but have a fixture each, because
 * each fixture is tied to its own test body and parameter list. The generated inputs come from a
 * fixed seed, so every run sees the same sequence and a failure can be repeated.
 */
#include "ssr/minify.h"

#include <gtest/gtest.h>

#include <string>

namespace tavik::ssr {
namespace {

struct Case {
  // Becomes part of the test's name through the lambda after each table, so it must be unique
  // within its table, not empty, and made of letters, digits and underscores.
  const char* name;
  std::string in;
  // Compared whole, so JavaScript cases must include the line feed that MinifyJS puts after the
  // last kept line.
  std::string want;
};

class MinifyTest : public testing::TestWithParam<Case> {};

TEST_P(MinifyTest, Html) { EXPECT_EQ(Minify(GetParam().in), GetParam().want); }

// Blanks beside block tags vanish while those beside inline tags shrink to one: "<p>   Hello
// <b>" becomes "<p>Hello <b>". Script bodies are shrunk when the type is absent, empty, "module"
// or "text/javascript" in any letter case; JSON and template bodies stay as written, and so does a
// script that is never closed. Blank runs inside values collapse for class and rel but not for
// title or href.
INSTANTIATE_TEST_SUITE_P(
    Cases, MinifyTest,
    testing::Values(
        Case{"blanks_next_to_block_and_inline", "<p>   Hello   <b>world</b>   </p>",
             "<p>Hello <b>world</b></p>"},
        Case{"page_edges_and_block_pairs", "\n  <div> </div>\n\n  <div>x</div>  \n",
             "<div></div><div>x</div>"},
        Case{"between_inline_tags", "<b>a</b>   <i>b</i>", "<b>a</b> <i>b</i>"},
        Case{"words", "one \t\n two", "one two"},
        Case{"doctype_is_block", "<!doctype html>\n<html>\n<body>", "<!doctype html><html><body>"},
        Case{"comment_joins", "a<!-- c -->b", "ab"},
        Case{"comment_with_blanks", "a <!-- c --> b", "a b"},
        Case{"comment_unterminated", "a <b>x</b><!-- never closed <p>y</p>", "a <b>x</b>"},
        Case{"pre_kept", "<pre>  a\n   b  </pre>  x", "<pre>  a\n   b  </pre>x"},
        Case{"textarea_kept_and_inline", "word <textarea> x  y </textarea> z",
             "word <textarea> x  y </textarea> z"},
        Case{"pre_is_block", "word <pre> x </pre>", "word<pre> x </pre>"},
        Case{"script_body_minified", "<script>\n  var a = 1; // c\n  f();\n</script>",
             "<script>var a = 1;\nf();\n</script>"},
        Case{"script_module", "<script type=\"module\">  x  \n</script>",
             "<script type=\"module\">x\n</script>"},
        Case{"script_js_type_any_case", "<SCRIPT Type = ' Text/JavaScript '>  y</SCRIPT>",
             "<SCRIPT Type = ' Text/JavaScript '>y\n</SCRIPT>"},
        Case{"script_json_untouched",
             "<script type=\"application/json\">  {\"a\":  1}  // x\n</script>",
             "<script type=\"application/json\">  {\"a\":  1}  // x\n</script>"},
        Case{"script_template_untouched", "<script type=text/template> <b>  x </b> </script>",
             "<script type=text/template> <b>  x </b> </script>"},
        Case{"script_type_without_value", "<script type=>  z</script>",
             "<script type=>z\n</script>"},
        Case{"style_untouched", "<style>  p  {  color : red }  </style>",
             "<style>  p  {  color : red }  </style>"},
        Case{"script_unclosed", "<p>a</p><script>  a  b", "<p>a</p><script>  a  b"},
        Case{"self_closing_pre", "<pre/>   a   b", "<pre/>a b"},
        Case{"self_closing_script", "<script src=\"x.js\"/>  <p> a </p>",
             "<script src=\"x.js\"/><p>a</p>"},
        Case{"tag_blanks_and_token_list", "<div   class=' a   b '  >x</div>",
             "<div class='a b'>x</div>"},
        Case{"token_list_upper_name", "<a REL=\"  nofollow   noopener \">",
             "<a REL=\"nofollow noopener\">"},
        Case{"other_values_kept", "<a title=\"  x   y \"  href='/a  b'>",
             "<a title=\"  x   y \" href='/a  b'>"},
        Case{"self_closing_blank", "<br />x<img src=\"a\" / >", "<br/>x<img src=\"a\"/>"},
        Case{"gt_inside_quotes", "<a title=\"a>b\"  >t</a>", "<a title=\"a>b\">t</a>"},
        Case{"upper_case_tags", "<P>  x  </P>", "<P>x</P>"},
        Case{"unclosed_tag_value", "<div class=\"a   b", "<div class=\"a   b"}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

class MinifyJSTest : public testing::TestWithParam<Case> {};

TEST_P(MinifyJSTest, Js) { EXPECT_EQ(MinifyJS(GetParam().in), GetParam().want); }

// In division_after_paren, reading the first slash as a regular expression would end it at the
// first half of "//" and so keep the comment text. block_comment_inline expects two blanks, since
// the comment had one on either side and inner blanks are not merged, whereas
// block_comment_between_names expects one that the input did not have.
INSTANTIATE_TEST_SUITE_P(
    Cases, MinifyJSTest,
    testing::Values(Case{"empty", "", ""}, Case{"last_line_gets_line_feed", "f()", "f()\n"},
                    Case{"indent_and_trailing_blanks", "  if (a) {\t \r\n    b();   \r\n  }\n",
                         "if (a) {\nb();\n}\n"},
                    Case{"inner_blanks_kept", "a  =   b", "a  =   b\n"},
                    Case{"lines_never_joined", "a\n\n\nb\n", "a\nb\n"},
                    Case{"comment_only_line", "  // only a comment\nfoo()\n", "foo()\n"},
                    Case{"divisions", "x = a / b / c // half\n", "x = a / b / c\n"},
                    Case{"division_after_paren", "x = (a) / 2 // half", "x = (a) / 2\n"},
                    Case{"division_after_keyword_suffix", "xreturn / 2 // c", "xreturn / 2\n"},
                    Case{"regex_after_return", "  return /\\/\\/x[/*]/gi.test(s); // note\n",
                         "return /\\/\\/x[/*]/gi.test(s);\n"},
                    Case{"regex_after_operator", "v = s.replace(/ +\\/\\//g, '')",
                         "v = s.replace(/ +\\/\\//g, '')\n"},
                    Case{"regex_unterminated_on_line", "x = /abc\n  y", "x = /abc\ny\n"},
                    Case{"strings_keep_comment_marks", "s = \"a // b\" + 'c /* d */' // e",
                         "s = \"a // b\" + 'c /* d */'\n"},
                    Case{"escaped_quote", "s = 'it\\'s'  ", "s = 'it\\'s'\n"},
                    Case{"template_spans_lines", "const t = `a\n    b\n  c`;\n",
                         "const t = `a\n    b\n  c`;\n"},
                    Case{"block_comment_lines", "a\n/* one\n two */  b\n", "a\nb\n"},
                    Case{"block_comment_inline", "a /* b */ c", "a  c\n"},
                    Case{"block_comment_between_names", "return/**/x", "return x\n"},
                    Case{"block_comment_unterminated", "a\n/* never", "a\n"}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavik::ssr

namespace tavik::ssr {
namespace {

// Any input gives a text: short random inputs over the bytes the scanners care about.
TEST(MinifyRobustness, RandomInputs) {
  // Holds the marks, quotes and blanks the scanners branch on, plus the letters of script, pre,
  // style and textarea, so pieces of tags, comments, strings and escapes can arise by chance.
  constexpr std::string_view kAlphabet = "<>/!-\"'` \n\t\r*=[]\\ascriptpreSTYLEtextarea";
  uint32_t seed = 12345;
  auto next = [&seed] {
    // Unsigned arithmetic wraps around, so the sequence is the same on every platform with a
    // 32-bit unsigned int.
    seed = seed * 1664525u + 1013904223u;
    // The low bits of such a generator repeat after short periods, so the lowest eight are dropped
    // before the remainders below are taken.
    return seed >> 8;
  };
  for (int i = 0; i < 3000; ++i) {
    std::string in;
    // Lengths run from 0 to 39, so the empty input is covered too.
    const size_t len = next() % 40;
    for (size_t k = 0; k < len; ++k) in.push_back(kAlphabet[next() % kAlphabet.size()]);
    const std::string html = Minify(in);
    const std::string js = MinifyJS(in);
    // Output may be longer than input, since a shrunk script body gains a line feed when it had
    // none at its end. The bound leaves room for that: 39 bytes may give at most 39 + 19 + 1 = 59.
    EXPECT_LE(html.size(), in.size() + in.size() / 2 + 1) << in;
    // Each kept line is written with its line feed, so text without one at the end would mean that
    // a flush was bypassed.
    EXPECT_TRUE(js.empty() || js.back() == '\n') << in;
  }
}

}  // namespace
}  // namespace tavik::ssr

/*
 * Checks the scanner by rendering its tokens and errors as text and comparing them with expected
 * strings. Most tests are tables of Case rows run through RunCases, which scans each source with
 * an empty file name and compares both renderings. Tables about layout, literals and errors
 * include positions, while those about line joining leave them out to stay readable. The last
 * tests look at what the text cannot show: carriage returns, which memory a literal views, and the
 * file name in positions.
 */
#include "scanner/scanner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/quote.h"

namespace tavik::scanner {
namespace {

using token::Kind;

// One token as KIND[*][:literal][@line:col]; '*' marks an open template, and the literal is
// shown when it differs from the kind's name (quoted for strings, HTML and refused characters).
std::string DumpToken(const token::Token& t, bool positions) {
  std::string out = token::KindString(t.kind);
  if (t.template_open) out += '*';
  // Quoting makes an empty string visible as STRING:"" and shows control characters and invalid
  // bytes in a readable form.
  const bool quoted = t.Is({Kind::STRING, Kind::HTML, Kind::ILLEGAL});
  if (quoted) {
    out += ':' + base::Quote(t.literal);
  } else if (!t.literal.empty() && t.literal != token::KindString(t.kind)) {
    out += ':' + std::string(t.literal);
  }
  // Line and column only, without the file name, so the expected strings do not depend on it.
  if (positions) out += '@' + std::to_string(t.pos.line) + ':' + std::to_string(t.pos.column);
  return out;
}

std::string Dump(const Tokens& got, bool positions) {
  std::string out;
  for (const token::Token& t : got.tokens) {
    // The separator goes in front of every token but the first, so an expected string has no
    // trailing blank.
    if (!out.empty()) out += ' ';
    out += DumpToken(t, positions);
  }
  return out;
}

// One error per line, in the order reported. No errors give an empty string, so an empty
// expectation asserts that there were none.
std::string DumpErrors(const Tokens& got) {
  std::string out;
  for (const Error& e : got.errors) {
    if (!out.empty()) out += '\n';
    out += e.Text();
  }
  return out;
}

// One row of a table: the source and the exact text expected from Dump and DumpErrors.
struct Case {
  std::string name;
  std::string src;
  std::string tokens;
  std::string errors;
};

// The flag applies to the whole table, so rows with and without positions need separate calls.
void RunCases(const std::vector<Case>& cases, bool positions) {
  for (const Case& c : cases) {
    // Names the row in a failure message, as the expectations below are shared by all rows.
    SCOPED_TRACE(c.name);
    // With an empty file name the error texts start directly at the line number, as in "4:1: ...".
    const Tokens got = Tokenize("", c.src);
    // EXPECT rather than ASSERT, so a row with wrong tokens still shows its errors and later rows
    // still run.
    EXPECT_EQ(Dump(got, positions), c.tokens);
    EXPECT_EQ(DumpErrors(got), c.errors);
  }
}

// The basic shape of a block. INDENT and DEDENT sit at column 1 of the line that causes them, and
// NEWLINE sits on the line feed: `if $a then` fills columns 1 to 10, so its end is 1:11. The last
// line has no line feed, and its NEWLINE shares 3:4 with EOF.
TEST(Tokenize, ThreeLineExample) {
  const Tokens got = Tokenize("", "if $a then\n    b()\nc()");
  EXPECT_EQ(Dump(got, true),
            "if@1:1 VAR:a@1:4 then@1:7 NEWLINE@1:11 INDENT@2:1 IDENT:b@2:5 (@2:6 )@2:7 "
            "NEWLINE@2:8 DEDENT@3:1 IDENT:c@3:1 (@3:2 )@3:3 NEWLINE@3:4 EOF@3:4");
  EXPECT_TRUE(got.errors.empty());
}

// Covers which line ends and indents become tokens and where these are placed. Positions matter
// here, because layout tokens have no text of their own to tell them apart.
TEST(Tokenize, LinesAndIndentation) {
  // In the row that dedents to no open level the widths run 0, 4, 8, 2, 2. The first 2 closes two
  // blocks and is reported; the second opens a new block, because the unmatched width was not kept
  // as a level. A tab under a two-blank block has width 1, so it is both the wrong character and
  // an unknown level, and the errors come in that order. A block comment at the start of a line
  // exempts the code after it from indentation.
  RunCases(
      {
          {"empty", "", "EOF@1:1", ""},
          {"blank and comment lines", "\n  # note\n\n### block\n###\n", "EOF@6:1", ""},
          {"no final line feed", "x", "IDENT:x@1:1 NEWLINE@1:2 EOF@1:2", ""},
          {"final line feed", "x\n", "IDENT:x@1:1 NEWLINE@1:2 EOF@2:1", ""},
          {"ends inside two blocks", "a\n  b\n    c",
           "IDENT:a@1:1 NEWLINE@1:2 INDENT@2:1 IDENT:b@2:3 NEWLINE@2:4 INDENT@3:1 IDENT:c@3:5 "
           "NEWLINE@3:6 DEDENT@3:6 DEDENT@3:6 EOF@3:6",
           ""},
          {"indented first line", "  x", "INDENT@1:1 IDENT:x@1:3 NEWLINE@1:4 DEDENT@1:4 EOF@1:4",
           ""},
          {"tab counts one column", "\tx", "INDENT@1:1 IDENT:x@1:2 NEWLINE@1:3 DEDENT@1:3 EOF@1:3",
           ""},
          {"dedent to no open level", "a\n    b\n        c\n  d\n  e\n",
           "IDENT:a@1:1 NEWLINE@1:2 INDENT@2:1 IDENT:b@2:5 NEWLINE@2:6 INDENT@3:1 IDENT:c@3:9 "
           "NEWLINE@3:10 DEDENT@4:1 DEDENT@4:1 IDENT:d@4:3 NEWLINE@4:4 INDENT@5:1 IDENT:e@5:3 "
           "NEWLINE@5:4 DEDENT@6:1 EOF@6:1",
           "4:1: girinti seviyesi hicbir acik blokla eslesmiyor"},
          {"tab file then blank line", "a\n\tb\n c\n",
           "IDENT:a@1:1 NEWLINE@1:2 INDENT@2:1 IDENT:b@2:2 NEWLINE@2:3 IDENT:c@3:2 NEWLINE@3:3 "
           "DEDENT@4:1 EOF@4:1",
           R"(3:1: dosya genelinde girinti karakteri tutarsiz (once "\t" kullanilmis))"},
          {"tab and blank mixed in a tab file", "a\n\tb\n\t c\n",
           "IDENT:a@1:1 NEWLINE@1:2 INDENT@2:1 IDENT:b@2:2 NEWLINE@2:3 INDENT@3:1 IDENT:c@3:3 "
           "NEWLINE@3:4 DEDENT@4:1 DEDENT@4:1 EOF@4:1",
           "3:1: girintide bosluk ve tab birlikte kullanilamaz\n"
           R"(3:1: dosya genelinde girinti karakteri tutarsiz (once "\t" kullanilmis))"},
          {"blank file then a narrower tab", "a\n  b\n\tc",
           "IDENT:a@1:1 NEWLINE@1:2 INDENT@2:1 IDENT:b@2:3 NEWLINE@2:4 DEDENT@3:1 IDENT:c@3:2 "
           "NEWLINE@3:3 EOF@3:3",
           R"(3:1: dosya genelinde girinti karakteri tutarsiz (once " " kullanilmis))"
           "\n3:1: girinti seviyesi hicbir acik blokla eslesmiyor"},
          {"line opened by a block comment is not indentation-processed",
           "a\n  b\n### c ### x = 1\n",
           "IDENT:a@1:1 NEWLINE@1:2 INDENT@2:1 IDENT:b@2:3 NEWLINE@2:4 IDENT:x@3:11 =@3:13 "
           "INT:1@3:15 NEWLINE@3:16 DEDENT@4:1 EOF@4:1",
           ""},
          {"block comment inside a line spans lines", "x = ### a\nb ### 1\ny",
           "IDENT:x@1:1 =@1:3 INT:1@2:7 NEWLINE@2:8 IDENT:y@3:1 NEWLINE@3:2 EOF@3:2", ""},
          {"six hashes are an empty block comment", "###### x", "IDENT:x@1:8 NEWLINE@1:9 EOF@1:9",
           ""},
          {"four hashes open a block comment", "#### x ###\ny", "IDENT:y@2:1 NEWLINE@2:2 EOF@2:2",
           ""},
          {"unclosed block comment", "a\n####\nx", "IDENT:a@1:1 NEWLINE@1:2 EOF@3:2",
           "2:1: blok yorumu kapatilmamis (### bekleniyor)"},
          {"lines inside brackets are exempt from indentation", "a = [\n\t1,\n  2]\n  b",
           "IDENT:a@1:1 =@1:3 [@1:5 INT:1@2:2 ,@2:3 INT:2@3:3 ]@3:4 NEWLINE@3:5 INDENT@4:1 "
           "IDENT:b@4:3 NEWLINE@4:4 DEDENT@4:4 EOF@4:4",
           ""},
          {"continuation across blank line", "a +\n\n   b",
           "IDENT:a@1:1 +@1:3 IDENT:b@3:4 NEWLINE@3:5 EOF@3:5", ""},
          {"line ending with = ends", "a =\nb",
           "IDENT:a@1:1 =@1:3 NEWLINE@1:4 IDENT:b@2:1 NEWLINE@2:2 EOF@2:2", ""},
          {"call over two lines", "f(a,\n    b)\nc",
           "IDENT:f@1:1 (@1:2 IDENT:a@1:3 ,@1:4 IDENT:b@2:5 )@2:6 NEWLINE@2:7 IDENT:c@3:1 "
           "NEWLINE@3:2 EOF@3:2",
           ""},
          {"curly brackets keep line ends", "{\na: 1,\n}",
           "{@1:1 NEWLINE@1:2 IDENT:a@2:1 :@2:2 INT:1@2:4 ,@2:5 NEWLINE@2:6 }@3:1 NEWLINE@3:2 "
           "EOF@3:2",
           ""},
          {"function literal in square brackets", "[func($x)\nreturn $x\nend func]\ny",
           "[@1:1 func@1:2 (@1:6 VAR:x@1:7 )@1:9 NEWLINE@1:10 return@2:1 VAR:x@2:8 NEWLINE@2:10 "
           "end@3:1 func@3:5 ]@3:9 NEWLINE@3:10 IDENT:y@4:1 NEWLINE@4:2 EOF@4:2",
           ""},
      },
      /*positions=*/true);
}

// Covers which tokens at the end of a line join it to the next one. A joined line shows up as a
// missing NEWLINE, and its extra indentation yields no INDENT.
TEST(Tokenize, Continuation) {
  // `not` and a trailing dot do not join lines, although both need something after them. A comma
  // joins only outside brackets; inside `(` it is the bracket that holds the line. In the last row
  // nothing follows the operator, and the end of the source still closes the line.
  RunCases(
      {
          {"operator then comment line", "a and\n  # why\nb", "IDENT:a and IDENT:b NEWLINE EOF",
           ""},
          {"symbol and", "a &&\n\nb", "IDENT:a and:&& IDENT:b NEWLINE EOF", ""},
          {"every continuing operator",
           "a +\nb -\nc *\nd /\ne %\nf ==\ng !=\nh <\ni >\nj <=\nk >=\nl or\nm ||\nn",
           "IDENT:a + IDENT:b - IDENT:c * IDENT:d / IDENT:e % IDENT:f == IDENT:g != IDENT:h < "
           "IDENT:i > IDENT:j <= IDENT:k >= IDENT:l or IDENT:m or:|| IDENT:n NEWLINE EOF",
           ""},
          {"comma at depth 0", "a,\n  b", "IDENT:a , IDENT:b NEWLINE EOF", ""},
          {"dot ends the line", "a.\nb", "IDENT:a . NEWLINE IDENT:b NEWLINE EOF", ""},
          {"not ends the line", "not\nb", "not NEWLINE IDENT:b NEWLINE EOF", ""},
          {"open parenthesis holds the line", "f(\nb)", "IDENT:f ( IDENT:b ) NEWLINE EOF", ""},
          {"operator on the last line", "a +", "IDENT:a + NEWLINE EOF", ""},
      },
      /*positions=*/false);
}

// `func` as a member name or object key must not open a function literal, and a closing
// bracket must not leave a literal marker behind: either would swallow every later NEWLINE.
TEST(Tokenize, FunctionLiteralTracking) {
  // In the literal argument over several lines the stack is `(` plus a marker during the body, so
  // its two line ends yield NEWLINE, but no INDENT appears because a bracket is open. `end func`
  // removes the marker and the last `)` empties the stack, so the line of `next` is ordinary
  // again. In `f(func)` the marker is still open at `)` and has to go together with the bracket.
  // The declaration at top level is the contrast: with no bracket open, its body gets INDENT and
  // DEDENT.
  RunCases(
      {
          {"member named func", "f(obj.func)\na\nb",
           "IDENT:f ( IDENT:obj . func ) NEWLINE IDENT:a NEWLINE IDENT:b NEWLINE EOF", ""},
          {"object key func", "g({func: 1})\na\nb",
           "IDENT:g ( { func : INT:1 } ) NEWLINE IDENT:a NEWLINE IDENT:b NEWLINE EOF", ""},
          {"object key func before a blank", "g({func : 1})\na",
           "IDENT:g ( { func : INT:1 } ) NEWLINE IDENT:a NEWLINE EOF", ""},
          {"unclosed literal closed by its bracket", "f(func)\na\nb",
           "IDENT:f ( func ) NEWLINE IDENT:a NEWLINE IDENT:b NEWLINE EOF", ""},
          {"literal argument over several lines", "f(func($x)\n  return $x\nend func, 2)\nnext",
           "IDENT:f ( func ( VAR:x ) NEWLINE return VAR:x NEWLINE end func , INT:2 ) NEWLINE "
           "IDENT:next NEWLINE EOF",
           ""},
          {"member and key inside a literal body", "f(func()\n  g(o.func, {func: 1})\nend func)\nx",
           "IDENT:f ( func ( ) NEWLINE IDENT:g ( IDENT:o . func , { func : INT:1 } ) NEWLINE end "
           "func ) NEWLINE IDENT:x NEWLINE EOF",
           ""},
          {"declaration at top level", "func a()\n  b()\nend func\nx",
           "func IDENT:a ( ) NEWLINE INDENT IDENT:b ( ) NEWLINE DEDENT end func NEWLINE IDENT:x "
           "NEWLINE EOF",
           ""},
      },
      /*positions=*/false);
}

// Covers the two separate checks on names, one for keywords in the wrong case and one for the case
// pattern. Neither changes the token, which keeps the spelling of the source.
TEST(Tokenize, NamesAndCase) {
  // The part shared by all case errors; a row adds the offending name and the two spellings
  // offered instead.
  const std::string case_msg =
      "isimler tamamen kucuk harf, tamamen buyuk harf ya da (sinif adlari icin) buyuk harfle "
      "baslayan bicimde yazilir: ";
  // `If` and `IF` fail the keyword check only, since capitalised and upper-case names are allowed
  // patterns. `iF` fails both, and the keyword error comes first. A capitalised name passes as an
  // identifier but not after `$`, where `$MyVar` is reported at the column of the `$`.
  RunCases(
      {
          {"keyword in another case", "If", "IDENT:If@1:1 NEWLINE@1:3 EOF@1:3",
           R"(1:1: keyword'ler yalnizca kucuk harfle yazilir: "If" yerine "if")"},
          {"keyword in upper case", "IF", "IDENT:IF@1:1 NEWLINE@1:3 EOF@1:3",
           R"(1:1: keyword'ler yalnizca kucuk harfle yazilir: "IF" yerine "if")"},
          {"keyword in mixed case", "x iF", "IDENT:x@1:1 IDENT:iF@1:3 NEWLINE@1:5 EOF@1:5",
           R"(1:3: keyword'ler yalnizca kucuk harfle yazilir: "iF" yerine "if")"
           "\n1:3: " +
               case_msg + R"("iF" gecersiz ("if" ya da "IF"))"},
          {"accepted names", "MyClass x1 MAX_SIZE _tmp HttpServer $MAX $x_1",
           "IDENT:MyClass@1:1 IDENT:x1@1:9 IDENT:MAX_SIZE@1:12 IDENT:_tmp@1:21 "
           "IDENT:HttpServer@1:26 VAR:MAX@1:37 VAR:x_1@1:42 NEWLINE@1:46 EOF@1:46",
           ""},
          {"camel case name", "myVar", "IDENT:myVar@1:1 NEWLINE@1:6 EOF@1:6",
           "1:1: " + case_msg + R"("myVar" gecersiz ("myvar" ya da "MyVar"))"},
          {"underscore then capital", "_Tmp", "IDENT:_Tmp@1:1 NEWLINE@1:5 EOF@1:5",
           "1:1: " + case_msg + R"("_Tmp" gecersiz ("_tmp" ya da "_Tmp"))"},
          {"capitalised variable", "x = $MyVar",
           "IDENT:x@1:1 =@1:3 VAR:MyVar@1:5 NEWLINE@1:11 EOF@1:11",
           "1:5: " + case_msg + R"("MyVar" gecersiz ("myvar" ya da "MyVar"))"},
          {"variable without name", "$ x", R"(ILLEGAL:"$"@1:1 IDENT:x@1:3 NEWLINE@1:4 EOF@1:4)",
           "1:1: '$' isaretinden sonra degisken adi bekleniyor"},
          {"variable name starting with a digit", "$1", "VAR:1@1:1 NEWLINE@1:3 EOF@1:3", ""},
      },
      /*positions=*/true);
}

// Covers the range limits and the rule that a dot needs a digit behind it. A number out of range
// still yields its token with the full text.
TEST(Tokenize, Numbers) {
  // This is 10 to the power 309 and a half, beyond the largest double of about 1.8e308. The text
  // has 312 characters, hence the NEWLINE at column 313.
  const std::string huge = "1" + std::string(309, '0') + ".5";
  // About 10 to the power -401, too small for a double. It makes from_chars report out of range
  // just as the huge value does, so this row holds the rule that a zero whole part is no error.
  // The text has 403 characters.
  const std::string tiny = "0." + std::string(400, '0') + "1";
  // The int64 rows lie on both sides of the limit: a value ending in 807 is accepted and one
  // ending in 808 is reported.
  RunCases(
      {
          {"largest int64", "9223372036854775807",
           "INT:9223372036854775807@1:1 NEWLINE@1:20 EOF@1:20", ""},
          {"beyond int64", "x 9223372036854775808",
           "IDENT:x@1:1 INT:9223372036854775808@1:3 NEWLINE@1:22 EOF@1:22",
           R"(1:3: tamsayi int64 sinirini asiyor: "9223372036854775808")"},
          {"leading zeros", "007", "INT:007@1:1 NEWLINE@1:4 EOF@1:4", ""},
          {"float beyond float64", huge, "FLOAT:" + huge + "@1:1 NEWLINE@1:313 EOF@1:313",
           "1:1: gecersiz ondalikli sayi: \"" + huge + "\""},
          {"tiny float is a value", tiny, "FLOAT:" + tiny + "@1:1 NEWLINE@1:404 EOF@1:404", ""},
          {"dot without digit", "1.", "INT:1@1:1 .@1:2 NEWLINE@1:3 EOF@1:3", ""},
          {"two dots", "1.2.3", "FLOAT:1.2@1:1 .@1:4 INT:3@1:5 NEWLINE@1:6 EOF@1:6", ""},
      },
      /*positions=*/true);
}

// Covers decoding, literals that span lines, unclosed literals and the template flag, which the
// dump shows as HTML*.
TEST(Tokenize, StringsAndTemplates) {
  // An unknown escape drops the backslash, keeps the character and is reported at that character.
  // After a literal with a line feed inside, the next token's position shows that lines were
  // counted: in the escaped line feed row `x` stands at 2:4, behind `b`, the quote and a blank. An
  // unclosed literal is reported where it opened and still yields a token with the text up to the
  // end.
  RunCases(
      {
          {"unknown escape", R"("a\qb")", R"(STRING:"aqb"@1:1 NEWLINE@1:7 EOF@1:7)",
           R"(1:4: bilinmeyen kacis dizisi: \q)"},
          {"escaped quote", R"('it\'s')", R"(STRING:"it's"@1:1 NEWLINE@1:8 EOF@1:8)", ""},
          {"every escape", R"("\"\'\\\`\n\r\t")",
           R"(STRING:"\"'\\`\n\r\t"@1:1 NEWLINE@1:17 EOF@1:17)", ""},
          {"escaped line feed", "'a\\\nb' x",
           R"(STRING:"a\nb"@1:1 IDENT:x@2:4 NEWLINE@2:5 EOF@2:5)",
           "1:4: bilinmeyen kacis dizisi: \\\n"},
          {"string over lines keeps carriage return", "'a\r\nb' x",
           R"(STRING:"a\r\nb"@1:1 IDENT:x@2:4 NEWLINE@2:5 EOF@2:5)", ""},
          {"backslash at end of source", "\"ab\\", R"(STRING:"ab"@1:1 NEWLINE@1:5 EOF@1:5)",
           R"(1:1: string kapatilmamis ("\"" bekleniyor))"},
          {"unclosed single quote", "x 'ab", R"(IDENT:x@1:1 STRING:"ab"@1:3 NEWLINE@1:6 EOF@1:6)",
           R"(1:3: string kapatilmamis ("'" bekleniyor))"},
          {"empty string", "''", R"(STRING:""@1:1 NEWLINE@1:3 EOF@1:3)", ""},
          {"template before a name", "`<b>`x", R"(HTML*:"<b>"@1:1 IDENT:x@1:6 NEWLINE@1:7 EOF@1:7)",
           ""},
          {"template before a variable", "`a`$v", R"(HTML*:"a"@1:1 VAR:v@1:4 NEWLINE@1:6 EOF@1:6)",
           ""},
          {"template before underscore", "`a`_", R"(HTML*:"a"@1:1 IDENT:_@1:4 NEWLINE@1:5 EOF@1:5)",
           ""},
          {"no template before a blank", "`a` x", R"(HTML:"a"@1:1 IDENT:x@1:5 NEWLINE@1:6 EOF@1:6)",
           ""},
          {"no template before a digit", "`a`1", R"(HTML:"a"@1:1 INT:1@1:4 NEWLINE@1:5 EOF@1:5)",
           ""},
          {"HTML keeps backslashes and lines", "`a\\n\n<i>` x",
           R"(HTML:"a\\n\n<i>"@1:1 IDENT:x@2:6 NEWLINE@2:7 EOF@2:7)", ""},
          {"unclosed HTML", "`<b>\nx", R"(HTML:"<b>\nx"@1:1 NEWLINE@2:2 EOF@2:2)",
           "1:1: HTML blogu kapatilmamis (` bekleniyor)"},
      },
      /*positions=*/true);
}

// Covers the operators and the characters that yield ILLEGAL tokens.
TEST(Tokenize, OperatorsAndRefusedCharacters) {
  // The symbol forms share the kind of the words, so `&&` is shown as and:&&, while the word `and`
  // equals its kind's name and is shown bare.
  RunCases(
      {
          {"every operator", "= *= + - * / % == != < > <= >= ( ) { } [ ] , : . ? ; and or not",
           "= *= + - * / % == != < > <= >= ( ) { } [ ] , : . ? ; and or not NEWLINE EOF", ""},
          {"symbol forms", "a&&b||c", "IDENT:a and:&& IDENT:b or:|| IDENT:c NEWLINE EOF", ""},
      },
      /*positions=*/false);
  // Column numbers show that a character counts once whatever its length: after the two-byte
  // letter and a blank, `x` is at column 3. Two invalid bytes in a row give two tokens and two
  // errors. Inside strings, HTML and comments an invalid byte is no error, except behind a
  // backslash, where it is an unknown escape. The split literal in the string row ends the hex
  // escape, which would otherwise take in the `b`.
  RunCases(
      {
          {"lone bang", "!x", R"(ILLEGAL:"!"@1:1 IDENT:x@1:2 NEWLINE@1:3 EOF@1:3)",
           "1:1: '!' tek basina kullanilamaz; olumsuzlama icin 'not' kullanin"},
          {"lone ampersand", "a & b",
           R"(IDENT:a@1:1 ILLEGAL:"&"@1:3 IDENT:b@1:5 NEWLINE@1:6 EOF@1:6)",
           "1:3: tek '&' yok; 've' icin 'and' ya da '&&' yazin"},
          {"lone bar", "a | b", R"(IDENT:a@1:1 ILLEGAL:"|"@1:3 IDENT:b@1:5 NEWLINE@1:6 EOF@1:6)",
           "1:3: tek '|' yok; 'veya' icin 'or' ya da '||' yazin"},
          {"caret and tilde", "^~", R"(ILLEGAL:"^"@1:1 ILLEGAL:"~"@1:2 NEWLINE@1:3 EOF@1:3)",
           "1:1: beklenmeyen karakter: \"^\"\n1:2: beklenmeyen karakter: \"~\""},
          {"form feed", "x\f", R"(IDENT:x@1:1 ILLEGAL:"\f"@1:2 NEWLINE@1:3 EOF@1:3)",
           R"(1:2: beklenmeyen karakter: "\f")"},
          {"byte-order mark", "\xEF\xBB\xBFx",
           R"(ILLEGAL:"\ufeff"@1:1 IDENT:x@1:2 NEWLINE@1:3 EOF@1:3)",
           R"(1:1: beklenmeyen karakter: "\ufeff")"},
          {"non-ASCII letter counts one column", "\xC3\xA9 x",
           "ILLEGAL:\"\xC3\xA9\"@1:1 IDENT:x@1:3 NEWLINE@1:4 EOF@1:4",
           "1:1: beklenmeyen karakter: \"\xC3\xA9\""},
          {"invalid bytes", "\xFF\xFE x",
           "ILLEGAL:\"\xEF\xBF\xBD\"@1:1 ILLEGAL:\"\xEF\xBF\xBD\"@1:2 IDENT:x@1:4 NEWLINE@1:5 "
           "EOF@1:5",
           "1:1: beklenmeyen karakter: \"\xEF\xBF\xBD\"\n1:2: beklenmeyen karakter: "
           "\"\xEF\xBF\xBD\""},
          {"invalid byte in a string",
           "'a\xFF"
           "b' x",
           "STRING:\"a\xEF\xBF\xBD"
           "b\"@1:1 IDENT:x@1:7 NEWLINE@1:8 EOF@1:8",
           ""},
          {"invalid byte in HTML", "`\xC3\xA9\xFF`",
           "HTML:\"\xC3\xA9\xEF\xBF\xBD\"@1:1 NEWLINE@1:5 EOF@1:5", ""},
          {"invalid byte in an escape", "'\\\xFF'",
           "STRING:\"\xEF\xBF\xBD\"@1:1 NEWLINE@1:5 EOF@1:5",
           "1:3: bilinmeyen kacis dizisi: \\\xEF\xBF\xBD"},
          {"invalid byte in a comment", "# \xFF\xFE\nx", "IDENT:x@2:1 NEWLINE@2:2 EOF@2:2", ""},
      },
      /*positions=*/true);
}

// Scans the same program with both kinds of line end and expects the same tokens. The source holds
// a block, an open parenthesis, a comment line, a blank line, curly brackets and a continued
// operator, so each way of treating a line end meets a carriage return.
TEST(Tokenize, CarriageReturnsChangeNoToken) {
  // No string here spans lines, because a carriage return inside a literal is part of its value
  // and would make the dumps differ.
  const std::string lf =
      "if $a then\n    b(1,\n      2)\n  # c\n\nc = {\n  k: 'v',\n}\nd +\n\n  e\n";
  // Builds the second source from the first, so the two cannot drift apart when the program is
  // edited.
  std::string crlf;
  for (char c : lf) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  const Tokens a = Tokenize("", lf);
  const Tokens b = Tokenize("", crlf);
  EXPECT_EQ(Dump(a, false), Dump(b, false));
  // Stops the test here if the counts differ, since the loop uses one index for both lists.
  ASSERT_EQ(a.tokens.size(), b.tokens.size());
  for (size_t i = 0; i < a.tokens.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(a.tokens[i].pos.line, b.tokens[i].pos.line);
    // A line end sits one column later, past the carriage return.
    if (!a.tokens[i].Is({Kind::NEWLINE, Kind::EOF_})) {
      EXPECT_EQ(a.tokens[i].pos.column, b.tokens[i].pos.column);
    }
  }
  // A carriage return must not be reported as an unexpected character.
  EXPECT_TRUE(b.errors.empty());
}

// Guards the promise that a literal is copied only when its value differs from the source.
// Comparing text could not show this, so the test compares addresses.
TEST(Tokenize, LiteralsViewTheSourceUnlessDecoded) {
  // Literals that need no change alternate with the two that do: the string with an escape and the
  // HTML with an invalid byte.
  const std::string src = "x 'plain' 'esc\\n' `<b>` `\xFF` 12 \"\xC3\xA9\"";
  const Tokens got = Tokenize("", src);
  // True if the whole view lies within src. The source is a named variable because the tokens
  // point into it until the end of the test.
  const auto in_source = [&](std::string_view s) {
    return s.data() >= src.data() && s.data() + s.size() <= src.data() + src.size();
  };
  // The seven literals below are indexed directly; the list also holds the closing NEWLINE and
  // EOF.
  ASSERT_GE(got.tokens.size(), 7u);
  EXPECT_TRUE(in_source(got.tokens[0].literal));   // x
  EXPECT_TRUE(in_source(got.tokens[1].literal));   // 'plain'
  EXPECT_FALSE(in_source(got.tokens[2].literal));  // decoded escape
  EXPECT_EQ(got.tokens[2].literal, "esc\n");
  EXPECT_TRUE(in_source(got.tokens[3].literal));   // HTML
  EXPECT_FALSE(in_source(got.tokens[4].literal));  // invalid byte replaced
  EXPECT_TRUE(in_source(got.tokens[5].literal));   // 12
  EXPECT_TRUE(in_source(got.tokens[6].literal));   // valid non-ASCII
  // Exactly the two changed literals were stored; a needless copy of any other would raise the
  // count.
  EXPECT_EQ(got.storage.size(), 2u);
}

// The other tests pass an empty file name; this one checks that a real name reaches both errors
// and tokens.
TEST(Tokenize, PositionsCarryTheFile) {
  const Tokens got = Tokenize("app/a.tavik", "x\n!");
  // ASSERT, because the next check reads the first element.
  ASSERT_EQ(got.errors.size(), 1u);
  EXPECT_EQ(got.errors[0].Text(),
            "app/a.tavik:2:1: '!' tek basina kullanilamaz; olumsuzlama icin 'not' kullanin");
  // Includes the layout tokens, which are appended on a different path from names and operators.
  for (const token::Token& t : got.tokens) EXPECT_EQ(t.pos.File(), "app/a.tavik");
  // Compares pointers, not text: the name is interned once per scan and shared, so a position
  // stays small.
  EXPECT_EQ(got.tokens[0].pos.file, got.tokens.back().pos.file);
}

}  // namespace
}  // namespace tavik::scanner

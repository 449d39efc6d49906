/*
 * Feeds small broken sources to Parse and checks the exact error text, the position and the tree
 * that survives. Messages is a table in which each row pairs a source with its whole error list,
 * so follow-up errors caused by recovery are pinned as firmly as the first one. The remaining
 * tests cover what text alone can't show: the structured error behind a message, the limit on
 * parser errors, and the nodes kept after a failure. Rewording a message or changing where
 * recovery stops in the parser means updating the expectations here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ast/ast.h"
#include "parser/parser.h"

namespace tavik::parser {
namespace {

// Joins the messages with line breaks and puts none at the end, so a source without errors gives
// an empty string, as the row with blank lines and a lone `;` before `package` expects.
std::string ErrorText(const ParseResult& r) {
  std::string out;
  for (const base::Error& e : r.errors) {
    if (!out.empty()) out += '\n';
    out += e.Message();
  }
  return out;
}

struct Case {
  std::string src;
  std::string want;  // the error list, one entry per line
};

// Must equal the list that ValidTypeNames builds, in the same order and with the same separators.
// Adding, renaming or moving a type between Int8 and Event needs the same change here, or the
// unknown-type rows fail. `any` is absent, which is why `$x as any = 1` is an error although the
// parser uses that kind as its own fallback.
constexpr char kTypes[] =
    "int8, int16, int32, int64, uint8, uint16, uint32, uint64, float32, float64, string, text, "
    "bool, check, object, array, null, void, element, event";

// Many rows expect more than one error because recovery resumes inside the broken construct. For
// `if then` followed by `end if`, the condition is missing at 2:4 and ParseIf gives up. The `end`
// at 3:1 then matches nothing, and only that word is consumed, so the `if` after it starts a new
// statement whose condition is missing at 3:7. A row can also expect fewer errors than the source
// has, since a statement may be skipped unreported while the parser resynchronises.
TEST(ParserErrorsTest, Messages) {
  const std::string unknown_int =
      std::string("2:7: bilinmeyen tip: \"int\" (gecerli tipler: ") + kTypes + ")";
  // Positions are line:column, both counted from 1. In `$a + 1` on the second line the `+` is the
  // fourth character, hence 2:4. An error at the end of a line points just past its last
  // character: `package` has seven letters, so the missing name is reported at 1:8. At the end of
  // the file it points to the line after the final line break, as in 4:1 for the unclosed `if`.
  const std::vector<Case> cases = {
      // top level, package and use
      {"", "1:1: dosya 'package <isim>' ile baslamalidir"},
      {"use a\n$x = 1\n", "1:1: dosya 'package <isim>' ile baslamalidir"},
      {"\n;\npackage p\n", ""},
      {"package\n", "1:8: IDENT bekleniyordu, satir sonu bulundu"},
      {"package p q\n", "1:11: deyim sonu bekleniyordu, \"q\" bulundu"},
      {"package p\n$x = 1\nuse a\n",
       "3:1: 'use' bildirimleri dosyanin basinda, package'dan hemen sonra yer almalidir"},
      {"package p\n$x = 1\nuse_lib a\n", "3:1: ifade bekleniyordu, use_lib bulundu"},
      {"package p\nuse_lib \"x\"\n", "2:9: use_lib bir kutuphane adi bekler, dosya yolu degil"},
      {"package p\nuse \"  \"\n", "2:5: dosya yolu bos olamaz"},
      {"package p\nuse \"x\" as\n", "2:11: IDENT bekleniyordu, satir sonu bulundu"},
      {"package p\nuse a, 1\n", "2:8: IDENT bekleniyordu, \"1\" bulundu"},
      // double resynchronisation: the statement after a failed one is skipped unreported
      {"package p\npackage q\n$x = = 1\n$y = 2\n",
       "2:1: 'package' yalnizca dosyanin ilk deyimi olabilir"},
      {"package p\n$x = = 1\n$y =\n", "2:6: ifade bekleniyordu, = bulundu"},
      {"package p\n$x = = 1\nif $a then\nend\n",
       "2:6: ifade bekleniyordu, = bulundu\n4:4: 'end' sonrasinda if bekleniyordu, satir sonu "
       "bulundu"},
      // stray end: recovery consumes only the `end`, the `if` then begins a statement
      {"package p\nend if $a then\n    out(1)\nend if\n", "2:1: eslesmeyen 'end'"},
      // variable statements
      {"package p\n$a + 1\n", "2:4: deyim sonu bekleniyordu, + bulundu"},
      {"package p\n$x as int64\n", "2:12: tip anotasyonundan sonra '=' veya '*=' bekleniyor"},
      {"package p\n$a.b *= 1\n", "2:6: '*=' yalnizca degisken bildiriminde kullanilabilir"},
      {"package p\n$a.b as int8 = 1\n",
       "2:6: tip anotasyonu yalnizca degisken bildiriminde kullanilabilir"},
      {"package p\n$x as int = 1\n", unknown_int},
      {"package p\n$x as any = 1\n",
       std::string("2:7: bilinmeyen tip: \"any\" (gecerli tipler: ") + kTypes + ")"},
      {"package p\n$x as Int8 = 1\n",
       std::string("2:7: bilinmeyen tip: \"Int8\" (gecerli tipler: ") + kTypes + ")"},
      {"package p\n$x as 5 = 1\n",
       "2:7: tip adi bekleniyordu, \"5\" bulundu\n"
       "2:7: tip anotasyonundan sonra '=' veya '*=' bekleniyor"},
      // with-chains
      {"package p\n.x = 1\n",
       "2:1: nokta ile baslayan zincir yalnizca 'with' blogu icinde kullanilabilir"},
      {"package p\n$r = .x\n", "2:6: ifade bekleniyordu, . bulundu"},
      {"package p\nwith $a\n    .\nend with\n",
       "3:6: '.' sonrasinda alan adi bekleniyordu, satir sonu bulundu"},
      // break, continue, return
      {"package p\nbreak\ncontinue\nreturn 1\n",
       "2:1: 'break' yalnizca dongu icinde kullanilabilir\n"
       "3:1: 'continue' yalnizca dongu icinde kullanilabilir\n"
       "4:1: 'return' yalnizca fonksiyon govdesinde kullanilabilir"},
      {"package p\nswitch $x\ncase 1\n    break\nend switch\n",
       "4:5: 'break' yalnizca dongu icinde kullanilabilir"},
      {"package p\nfunc f()\n    return )\nend func\n",
       "3:12: ifade bekleniyordu, ) bulundu\n3:12: deyim sonu bekleniyordu, ) bulundu"},
      // end keywords
      {"package p\nif $a then\n    out(1)\n", "4:1: 'end if' bekleniyordu, dosya sonu bulundu"},
      {"package p\nif $a then\nend\n", "3:4: 'end' sonrasinda if bekleniyordu, satir sonu bulundu"},
      {"package p\nif $a then\nend for\n",
       "3:5: 'end' sonrasinda if bekleniyordu, for bulundu\n"
       "3:5: deyim sonu bekleniyordu, for bulundu\n"
       "3:8: VAR bekleniyordu, satir sonu bulundu"},
      {"package p\nif $a then\nend if out(1)\n", "3:8: deyim sonu bekleniyordu, \"out\" bulundu"},
      // control statements
      {"package p\nif $a\n    out(1)\nend if\n", "2:6: then bekleniyordu, satir sonu bulundu"},
      {"package p\nif then\nend if\n",
       "2:4: ifade bekleniyordu, then bulundu\n3:1: eslesmeyen 'end'\n"
       "3:7: ifade bekleniyordu, satir sonu bulundu"},
      {"package p\nswitch $x\nend switch\n", "2:1: 'switch' en az bir 'case' istiyor"},
      {"package p\nswitch $x\ndefault\n    a()\ncase 1\n    b()\nend switch\n",
       "5:1: 'default' son dal olmalidir"},
      {"package p\nswitch $x\ndefault\n    a()\ndefault\n    b()\nend switch\n",
       "5:1: 'switch' icinde yalnizca bir 'default' olabilir"},
      {"package p\nswitch $x\ncase 1: out(1)\n    a()\nend switch\n",
       "3:9: deyim sonu bekleniyordu, \"out\" bulundu"},
      {"package p\nswitch $x\nout(1)\nend switch\n$y = 1\n",
       "3:1: 'switch' icinde yalnizca 'case' ve 'default' bulunur, \"out\" bulundu\n"
       "4:1: eslesmeyen 'end'\n4:11: ifade bekleniyordu, satir sonu bulundu"},
      {"package p\nfor x in $xs\nend for\n",
       "2:5: VAR bekleniyordu, \"x\" bulundu\n3:1: eslesmeyen 'end'\n"
       "3:8: VAR bekleniyordu, satir sonu bulundu"},
      {"package p\nfor $x of $xs\n", "2:8: in bekleniyordu, \"of\" bulundu"},
      {"package p\ntry\n    a()\nend try\n",
       "2:1: try blogu en az bir 'catch' ya da 'finally' icermelidir"},
      {"package p\ntry\n    a()\ncatch (5)\n    b()\nend try\n",
       "4:8: catch parametresi bir degisken olmalidir, \"5\" bulundu\n"
       "4:8: ) bekleniyordu, \"5\" bulundu\n4:9: deyim sonu bekleniyordu, ) bulundu"},
      {"package p\ntry\ncatch $e\ncatch $f\nend try\n",
       "4:1: 'end try' bekleniyordu, catch bulundu\n4:1: deyim sonu bekleniyordu, catch bulundu\n"
       "5:1: eslesmeyen 'end'\n5:5: try blogu en az bir 'catch' ya da 'finally' icermelidir\n"
       "6:1: 'end try' bekleniyordu, dosya sonu bulundu"},
      {"package p\nfunc ($a)\nend func\n",
       "2:6: IDENT bekleniyordu, ( bulundu\n3:1: eslesmeyen 'end'\n"
       "3:9: IDENT bekleniyordu, satir sonu bulundu"},
      {"package p\n$f = func g($x)\n    return $x\nend func\n",
       "2:11: isimsiz fonksiyon ifadesinde ad olmaz: \"g\". Adli fonksiyon tanimlamak "
       "istiyorsaniz bunu bir deyim olarak yazin"},
      {"package p\n$f = func($x)\n    return $x\nend\n",
       "4:4: 'end' sonrasinda func bekleniyordu, satir sonu bulundu"},
      // classes
      {"package p\nclass A\n    return 1\n    $x\nend class\n",
       "3:5: sinif govdesinde yalnizca alan bildirimi ($ad as tip) ve fonksiyon olabilir, "
       "return bulundu"},
      {"package p\nclass A\n    $x *= 1\nend class\n", "3:8: deyim sonu bekleniyordu, *= bulundu"},
      {"package p\nclass A\n    $x as int = 1\nend class\n",
       std::string("3:11: bilinmeyen tip: \"int\" (gecerli tipler: ") + kTypes + ")"},
      {"package p\nstatic A\n", "2:8: class bekleniyordu, \"A\" bulundu"},
      {"package p\nclass\n", "2:6: IDENT bekleniyordu, satir sonu bulundu"},
      {"package p\nmodule M\nend class\n",
       "3:5: 'end' sonrasinda module bekleniyordu, class bulundu\n"
       "3:5: deyim sonu bekleniyordu, class bulundu"},
      {"package p\nclass A\n    $x\n", "4:1: 'end class' bekleniyordu, dosya sonu bulundu"},
      // javascript blocks
      {"package p\njavascript ui\n    func a()\n    end func\n    $x = 1\n    func b()\n"
       "    end func\nend javascript\n",
       "5:5: javascript blogunda yalnizca fonksiyon bildirimi olabilir, \"x\" bulundu (blok "
       "tarayiciya derlenir; sunucu tarafi deyimler disarida kalmalidir)"},
      {"package p\njavascript ui\nend javascript\n",
       "2:1: javascript blogu bos: \"ui\" en az bir fonksiyon icermelidir"},
      {"package p\njavascript\n", "2:11: IDENT bekleniyordu, satir sonu bulundu"},
      {"package p\njavascript ui\n    func f(1)\n    end func\nend javascript\n",
       "3:12: VAR bekleniyordu, \"1\" bulundu\n"
       "4:9: 'end' sonrasinda javascript bekleniyordu, func bulundu\n"
       "4:9: deyim sonu bekleniyordu, func bulundu\n"
       "2:1: javascript blogu bos: \"ui\" en az bir fonksiyon icermelidir\n"
       "4:13: IDENT bekleniyordu, satir sonu bulundu\n5:1: eslesmeyen 'end'\n"
       "5:15: IDENT bekleniyordu, satir sonu bulundu"},
      // expressions
      {"package p\n$r = 1 + * 2\n",
       "2:10: ifade bekleniyordu, * bulundu\n2:10: deyim sonu bekleniyordu, * bulundu"},
      {"package p\n$r = 1 + (2 * )\n", "2:15: ifade bekleniyordu, ) bulundu"},
      {"package p\n$r = obj.\n", "2:10: '.' sonrasinda alan adi bekleniyordu, satir sonu bulundu"},
      {"package p\n$r = f(1,, 2)\n",
       "2:10: ifade bekleniyordu, , bulundu\n2:10: ) bekleniyordu, , bulundu\n"
       "2:10: deyim sonu bekleniyordu, , bulundu"},
      {"package p\n$r = new 5\n", "2:10: IDENT bekleniyordu, \"5\" bulundu"},
      {"package p\n$r = new a.5\n", "2:12: IDENT bekleniyordu, \"5\" bulundu"},
      {"package p\n$r = [1 2]\n",
       "2:9: ] bekleniyordu, \"2\" bulundu\n2:9: deyim sonu bekleniyordu, \"2\" bulundu"},
      {"package p\n$r = {1: 2}\n",
       "2:7: alan adi bekleniyordu, \"1\" bulundu\n2:8: alan adi bekleniyordu, : bulundu\n"
       "2:10: alan adi bekleniyordu, \"2\" bulundu"},
      {"package p\n$r = {a 1}\n",
       "2:9: : bekleniyordu, \"1\" bulundu\n2:9: } bekleniyordu, \"1\" bulundu\n"
       "2:9: deyim sonu bekleniyordu, \"1\" bulundu"},
      {"package p\n$r = {a: 1,, b: 2}\n",
       "2:12: nesnede alan adi ya da '}' bekleniyordu, , bulundu\n"
       "2:12: } bekleniyordu, , bulundu\n2:12: deyim sonu bekleniyordu, , bulundu\n"
       "2:18: deyim sonu bekleniyordu, } bulundu"},
      {"package p\n$r = `<p>`$x\n",
       "2:13: interpolasyondan sonra HTML parcasi bekleniyordu, satir sonu bulundu"},
      {"package p\n$r = `<p>` $x\n", "2:12: deyim sonu bekleniyordu, \"x\" bulundu"},
      // inside brackets the line end is no token
      {"package p\n$r = (1\n", "3:1: ) bekleniyordu, dosya sonu bulundu"},
      {"package p\n$r = \"a\" \"b\"\n", "2:10: deyim sonu bekleniyordu, \"b\" bulundu"},
      // scanner errors come first, the parser's after them
      {"package p\n$MyVar = !\n",
       "2:1: isimler tamamen kucuk harf, tamamen buyuk harf ya da (sinif adlari icin) buyuk "
       "harfle baslayan bicimde yazilir: \"MyVar\" gecersiz (\"myvar\" ya da \"MyVar\")\n"
       "2:10: '!' tek basina kullanilamaz; olumsuzlama icin 'not' kullanin\n"
       "2:10: ifade bekleniyordu, ILLEGAL bulundu"},
  };
  // The empty file name keeps the path prefix out of the messages, so they begin with the line
  // number. The checks are EXPECT, not ASSERT, so one failing row does not hide the others, and
  // the source is printed to tell which row failed. Each row must also yield a program, even the
  // empty source: callers get a tree to walk along with the errors.
  for (const Case& c : cases) {
    ParseResult r = Parse("", c.src);
    EXPECT_EQ(ErrorText(r), c.want) << c.src;
    EXPECT_NE(r.program, nullptr);
  }
}

TEST(ParserErrorsTest, EntriesCarryFileAndPosition) {
  ParseResult r = Parse("dir/app.tavik", "package p\n$x = )\n");
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0].Message(), "dir/app.tavik:2:6: ifade bekleniyordu, ) bulundu");
  const Error* e = r.errors[0].As<Error>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->pos.line, 2);
  EXPECT_EQ(e->pos.column, 6);
  EXPECT_EQ(e->msg, "ifade bekleniyordu, ) bulundu");
}

TEST(ParserErrorsTest, CapAtTwentyFiveWithScannerErrorsOnTop) {
  std::string src = "package p\n$MyVar = 1\n";
  for (int i = 0; i < 40; ++i) src += "break\n";
  src += "$z = `open";
  ParseResult r = Parse("", src);
  // Two scanner errors (the name's case, the unclosed HTML literal), then 25 of the parser.
  ASSERT_EQ(r.errors.size(), 27u);
  EXPECT_NE(r.errors[0].Message().find("2:1: isimler"), std::string::npos);
  EXPECT_EQ(r.errors[1].Message(), "43:6: HTML blogu kapatilmamis (` bekleniyor)");
  EXPECT_EQ(r.errors[2].Message(), "3:1: 'break' yalnizca dongu icinde kullanilabilir");
  EXPECT_EQ(r.errors[26].Message(), "27:1: 'break' yalnizca dongu icinde kullanilabilir");
  // The remaining statements are not parsed; the program keeps those read so far.
  EXPECT_EQ(r.program->statements.size(), 26u);
}

// Errors about placement or missing parts must not cost the nodes themselves. The source has no
// `package`, yet parsing goes on, and the late `use b` still joins `uses`, making two. The five
// statements are the assignment, the `return` outside a function with its value, the class, the
// empty javascript block and the `try` without branches.
TEST(ParserErrorsTest, RecoveredDeclarationsStayInTheTree) {
  ParseResult r = Parse("",
                        "use a\n$x = 1\nuse b\nreturn 2\nclass A\n    $x *= 1\n    func m()\n"
                        "    end func\nend class\njavascript ui\nend javascript\n"
                        "try\nend try\n");
  const ast::Program& p = *r.program;
  EXPECT_EQ(p.uses.size(), 2u);
  ASSERT_EQ(p.statements.size(), 5u);
  const auto* ret = p.statements[1]->As<ast::ReturnStmt>();
  ASSERT_NE(ret, nullptr);
  EXPECT_NE(ret->value, nullptr);
  const auto* cls = p.statements[2]->As<ast::ClassDecl>();
  ASSERT_NE(cls, nullptr);
  ASSERT_EQ(cls->fields.size(), 1u);
  // `$x *= 1` is not a valid field default, so the field keeps its name but has no value. The
  // method after it must still be read, which shows that the error stays within one member.
  EXPECT_EQ(cls->fields[0].default_value, nullptr);
  EXPECT_EQ(cls->methods.size(), 1u);
  EXPECT_NE(p.statements[3]->As<ast::JavaScriptDecl>(), nullptr);
  EXPECT_NE(p.statements[4]->As<ast::TryStmt>(), nullptr);
}

// An unfinished list keeps what was read before the error, and the statement around it survives,
// so three broken lines still give three statements. The template keeps two parts, the `<p>` piece
// and the `$x` value. In `f(1,, 2)` the second comma ends the arguments, leaving `f(1)`, and in
// `[1 2]` the missing comma ends the array after its first element, leaving `[1]`.
TEST(ParserErrorsTest, PartialNodes) {
  // A template that misses its closing piece keeps the parts read.
  ParseResult r = Parse("", "package p\n$r = `<p>`$x\n$a = f(1,, 2)\n$b = [1 2]\n");
  const auto& s = r.program->statements;
  ASSERT_EQ(s.size(), 3u);
  const auto* t = s[0]->As<ast::AssignStmt>()->value->As<ast::TemplateLit>();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->parts.size(), 2u);
  const auto* call = s[1]->As<ast::AssignStmt>()->value->As<ast::CallExpr>();
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->String(), "f(1)");
  EXPECT_EQ(s[2]->As<ast::AssignStmt>()->value->String(), "[1]");
}

}  // namespace
}  // namespace tavik::parser

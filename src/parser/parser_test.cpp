/*
 * Checks the parser mostly by round trip: source text is parsed, the resulting tree is printed
 * back, and that canonical text is compared with the expected one. ErrorText turns a parse
 * result's errors into one string, Canon parses and prints a whole body, and ExprText narrows that
 * to a single expression, so the two big tables need only source and wanted text. What the
 * canonical text leaves out, such as positions, default values, namespaces and flags, is partly
 * covered by the later tests, which read the tree's fields directly.
 */
#include "parser/parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ast/ast.h"

namespace tavik::parser {
namespace {

// Joins the messages with a newline between them and none at the end, so an empty string means no
// errors, and comparing with one message also proves there was only one.
std::string ErrorText(const ParseResult& r) {
  std::string out;
  for (const base::Error& e : r.errors) {
    if (!out.empty()) out += '\n';
    out += e.Message();
  }
  return out;
}

// The canonical text of `body` parsed after a package line, without that line.
std::string Canon(const std::string& body) {
  ParseResult r = Parse("t.tavik", "package p\n" + body);
  // The gtest ASSERT macros need a function returning void, so a parse error is recorded here with
  // the body as its label and the run goes on.
  EXPECT_EQ(ErrorText(r), "") << body;
  std::string text = r.program->String();
  // Cuts the first 10 characters, the package line with its newline, which the printed program is
  // expected to start with.
  return text.substr(std::string("package p\n").size());
}

// The canonical text of one expression.
std::string ExprText(const std::string& expr) {
  // An expression is not parsed alone but as the right side of an assignment, whose fixed frame is
  // then cut away again.
  std::string text = Canon("$r = " + expr + "\n");
  // `rfind` with position 0 tests for a prefix only. A text of another shape is returned whole
  // behind a marker, so the comparison fails and shows what was printed.
  if (text.rfind("$r = ", 0) != 0 || text.back() != '\n') return "unexpected: " + text;
  // Drops five characters in front and the newline at the end: for "$r = 12\n", which has 8
  // characters, this is substr(5, 2), giving "12".
  return text.substr(5, text.size() - 6);
}

// One table row: source to parse and the canonical text it must print as.
struct Case {
  std::string src;
  std::string want;
};

// The printer puts parentheses around prefix and infix expressions, so the wanted text shows how
// operands were grouped: `1 - 2 - 3` must come back as ((1 - 2) - 3), which proves left
// association. Casts print without parentheses of their own, so in `$a + $b as string` the place
// of the inner pair shows that the cast covers the whole sum.
TEST(ParserTest, ExpressionText) {
  // Several rows pair two spellings with one text, such as `&&` with `and`, `a.[i]` with `a[i]`,
  // and lists with or without a trailing comma. Others pin text that must survive unchanged, such
  // as 007 and 1.50, which would lose digits if printed from their numeric values.
  const std::vector<Case> cases = {
      // precedence and associativity
      {"1 + 2 * 3", "(1 + (2 * 3))"},
      {"(1 + 2) * 3", "((1 + 2) * 3)"},
      {"1 - 2 - 3", "((1 - 2) - 3)"},
      {"8 / 4 / 2 % 3", "(((8 / 4) / 2) % 3)"},
      {"not $a", "(not$a)"},
      {"not $a == $b", "((not$a) == $b)"},
      {"$a && $b", "($a and $b)"},
      {"$a || $b and $c", "($a or ($b and $c))"},
      {"$a or $b or $c", "(($a or $b) or $c)"},
      {"-$a.b", "(-$a.b)"},
      {"- - $x", "(-(-$x))"},
      {"-5", "(-5)"},
      {"-$a * $b", "((-$a) * $b)"},
      {"1 < 2 == true", "((1 < 2) == true)"},
      {"1 < $x < 3", "((1 < $x) < 3)"},
      {"$a != $b >= $c", "($a != ($b >= $c))"},
      {"$x as int64? + 1", "($x as int64? + 1)"},
      {"$a + $b as string", "($a + $b) as string"},
      {"$x as null?", "$x as null?"},
      {"($a +\n    $b)", "($a + $b)"},
      // postfix forms
      {"f(x)(y)", "f(x)(y)"},
      {"a.b[0].c", "a.b[0].c"},
      {"[1, 2][0]", "[1, 2][0]"},
      {"f (x)", "f(x)"},
      {"obj.end", "obj.end"},
      {"obj.new.default", "obj.new.default"},
      {"list.0", "list.0"},
      {"a.1.5", "a.1.5"},
      {"a.[i]", "a[i]"},
      {"f()", "f()"},
      {"f(1, 2,)", "f(1, 2)"},
      {"f(\n    1,\n    2)", "f(1, 2)"},
      // new
      {"new Foo", "new Foo"},
      {"new Foo()", "new Foo"},
      {"new Foo(1, $x)", "new Foo(1, $x)"},
      {"new ns.Foo(1)", "new Foo(1)"},
      {"new a.B.c", "new B.c"},
      // literals
      {"12", "12"},
      {"007", "007"},
      {"1.50", "1.50"},
      {"\"hi\"", "\"hi\""},
      {"'it\\'s'", "\"it's\""},
      {"true", "true"},
      {"false", "false"},
      {"null", "null"},
      {"self.x", "self.x"},
      {"[]", "[]"},
      {"[1, 2,]", "[1, 2]"},
      {"[1, [2, 3]]", "[1, [2, 3]]"},
      {"{}", "{}"},
      {"{a: 1, 'b c': 2, end: 3}", "{a: 1, b c: 2, end: 3}"},
      {"{a: 1 b: 2}", "{a: 1, b: 2}"},
      {"{a: 1,}", "{a: 1}"},
      {"{\n    if: 1\n    and: {x: 2}\n}", "{if: 1, and: {x: 2}}"},
      // HTML literals and templates
      {"`<p>`", "`<p>`"},
      {"`<p>`$name`</p>`", "`<p>`$name`</p>`"},
      {"`<a>`$x`<b>`user.name`</c>`", "`<a>`$x`<b>`user.name`</c>`"},
      {"`<ul>`f(`<li>`$x`</li>`)`</ul>`", "`<ul>`f(`<li>`$x`</li>`)`</ul>`"},
      {"`<p>` + $x", "(`<p>` + $x)"},
      // function literals
      {"func($x) return $x end func", "func ($x)\n    return $x\nend func"},
      {"func() end func", "func ()\nend func"},
  };
  // EXPECT keeps the loop going after a mismatch, so one run reports every failing row, each
  // labelled with its source.
  for (const Case& c : cases) EXPECT_EQ(ExprText(c.src), c.want) << c.src;
}

// The wanted text is canonical, not a copy of the source: `;` and `:` between statements become
// newlines, comments vanish, and bodies are indented anew. Parameter and field defaults are not
// printed, a plain class prints as `static class`, and a module prints as a static class too. An
// `else if` and an `else` holding a nested `if` must stay different.
TEST(ParserTest, StatementText) {
  // Rows with several statements also check that the parser finds the end of one and the start of
  // the next. In `return end func`, for example, `end` must close the function and not be read as
  // the returned value.
  const std::vector<Case> cases = {
      {"use a, b\nuse \"lib/x.tavik\" as x\nuse_lib c, d\n$y = 1\n",
       "use a, b\nuse \"lib/x.tavik\" as x\nuse_lib c, d\n$y = 1\n"},
      {"use a,\n    b\n", "use a, b\n"},
      {"$x *= 5\n$x as int8? = 1\n$s as string *= \"a\"\n$a.b[0] = 2\nf(1)\n",
       "$x *= 5\n$x as int8? = 1\n$s as string *= \"a\"\n$a.b[0] = 2\nf(1)\n"},
      {"a(); b(): c()\n", "a()\nb()\nc()\n"},
      {"if $a then\n    out(1)\nelse if $b then\n    out(2)\nelse\n    out(3)\nend if\n",
       "if $a then\n    out(1)\nelse if $b then\n    out(2)\nelse\n    out(3)\nend if\n"},
      {"if $a then out(1) end if\n", "if $a then\n    out(1)\nend if\n"},
      {"if $a then\n    if $b then\n        $x = 1\n    end if\nend if\n",
       "if $a then\n    if $b then\n        $x = 1\n    end if\nend if\n"},
      {"if $a then\n    x()\nelse\n    if $b then\n        y()\n    end if\nend if\n",
       "if $a then\n    x()\nelse\n    if $b then\n        y()\n    end if\nend if\n"},
      // an empty line inside a statement's text is indented like the others
      {"if $a then\n    out(\"x\n\ny\")\nend if\n",
       "if $a then\n    out(\"x\n    \n    y\")\nend if\n"},
      {"for $x in $xs\n    out($x)\nend for\nfor $i, $x in [1, 2]\n    continue\nend for\n",
       "for $x in $xs\n    out($x)\nend for\nfor $i, $x in [1, 2]\n    continue\nend for\n"},
      {"while $n < 3 then\n    $n = $n + 1\nend while\nwhile $n < 3\n    break\nend while\n",
       "while ($n < 3)\n    $n = ($n + 1)\nend while\nwhile ($n < 3)\n    break\nend while\n"},
      {"with $page\n    .title = \"a\"\n    .add(1).add(2)\n    .[0] = 3\n    $y = .count\n"
       "    if $a then\n        .x = 1\n    end if\nend with\n",
       "with $page\n    .title = \"a\"\n    .add(1).add(2)\n    [0] = 3\n    $y = .count\n"
       "    if $a then\n        .x = 1\n    end if\nend with\n"},
      {"switch $x\ncase 1, 2\n    out(1)\ncase in $list:\n    out(2)\ndefault:\n    out(3)\n"
       "end switch\n",
       "switch $x\ncase 1, 2\n    out(1)\ncase in $list\n    out(2)\ndefault\n    out(3)\n"
       "end switch\n"},
      {"try\n    risky()\ncatch ($e)\n    out($e)\nfinally\n    done()\nend try\n",
       "try\n    risky()\ncatch($e)\n    out($e)\nfinally\n    done()\nend try\n"},
      {"try\n    a()\ncatch $e\n    b()\nend try\ntry\n    a()\ncatch\n    b()\nend try\n"
       "try\n    a()\nfinally\n    b()\nend try\n",
       "try\n    a()\ncatch($e)\n    b()\nend try\ntry\n    a()\ncatch\n    b()\nend try\n"
       "try\n    a()\nfinally\n    b()\nend try\n"},
      {"func add($a as int64, $b as int64 = 1) as int64\n    return $a + $b\nend func\n"
       "func f($a,)\n    return\nend func\n",
       "func add($a as int64, $b as int64) as int64\n    return ($a + $b)\nend func\n"
       "func f($a)\n    return\nend func\n"},
      {"func f() return 1 end func\n", "func f()\n    return 1\nend func\n"},
      {"class Point\n    $x as int64 = 0\n    $y\n    func __construct($x)\n        self.x = $x\n"
       "    end func\n    func __destruct()\n        out(\"bye\")\n    end func\nend class\n",
       "static class Point\n    $x as int64\n    $y\nfunc __construct($x)\n    self.x = $x\n"
       "end func\nfunc __destruct()\n    out(\"bye\")\nend func\nend class\n"},
      {"static class A\nend class\ndynamic class D\n    $v = 1\nend class\nmodule M\n"
       "    func f()\n    end func\nend module\n",
       "static class A\nend class\ndynamic class D\n    $v\nend class\nstatic class M\n"
       "func f()\nend func\nend class\n"},
      {"javascript ui\n    func toggle($el)\n        $el.hidden = not $el.hidden\n    end func\n"
       "    func noop()\n    end func\nend javascript\n",
       "javascript ui\nfunc toggle($el)\n    $el.hidden = (not$el.hidden)\nend func\n"
       "func noop()\nend func\nend javascript\n"},
      // function literals as arguments, across lines
      {"f(func($x)\n    return $x\nend func, 2)\n", "f(func ($x)\n    return $x\nend func, 2)\n"},
      {"$list.map(func($x)\n    return $x * 2\nend func).each(func($y)\n    out($y)\nend func)\n",
       "$list.map(func ($x)\n    return ($x * 2)\nend func).each(func ($y)\n    out($y)\n"
       "end func)\n"},
      {"$a = [func($x)\n    return $x\nend func]\n", "$a = [func ($x)\n    return $x\nend func]\n"},
      {"for $x in $xs\n    $f = func()\n        break\n    end func\nend for\n",
       "for $x in $xs\n    $f = func ()\n        break\n    end func\nend for\n"},
      {"with $p\n    $f = func()\n        .x = 1\n    end func\nend with\n",
       "with $p\n    $f = func ()\n        .x = 1\n    end func\nend with\n"},
      {"func f()\n    return end func\n", "func f()\n    return\nend func\n"},
      {"### block\ncomment ###\n$x = 1 # line comment\n", "$x = 1\n"},
      // declarations nest in blocks as they stand at the top level
      {"if $a then\n    class A\n        $x\n    end class\n    javascript j\n        func f()\n"
       "        end func\n    end javascript\nend if\n",
       "if $a then\n    static class A\n        $x\n    end class\n    javascript j\n"
       "    func f()\n    end func\n    end javascript\nend if\n"},
  };
  // The label is the source, since the wanted text may differ from it and several rows share
  // similar output.
  for (const Case& c : cases) EXPECT_EQ(Canon(c.src), c.want) << c.src;
}

// A missing package line is an error, yet a program still comes back, with an empty name and empty
// lists, so callers can print it and ask for its position.
TEST(ParserTest, EmptyProgram) {
  ParseResult r = Parse("t.tavik", "");
  // The space stays because the printer writes the keyword and then the empty name.
  EXPECT_EQ(r.program->String(), "package \n");
  EXPECT_EQ(r.program->Pos().String(), "t.tavik:1:1");
  EXPECT_TRUE(r.program->package.empty());
  EXPECT_TRUE(r.program->uses.empty());
  EXPECT_TRUE(r.program->statements.empty());
  EXPECT_EQ(ErrorText(r), "t.tavik:1:1: dosya 'package <isim>' ile baslamalidir");
}

// Checks how a program sorts its contents: the package name, the uses, the statements in source
// order, and a lookup map of functions by name.
TEST(ParserTest, ProgramFields) {
  ParseResult r = Parse("app.tavik",
                        "\n;\npackage web\nuse http, json\n$x = 1\nfunc f()\nend func\n"
                        "func f($a)\nend func\nclass C\n    func m()\n    end func\nend class\n");
  // ASSERT stops the test here on a parse error, since the lines below index into lists that could
  // then be too short.
  ASSERT_EQ(ErrorText(r), "");
  const ast::Program& p = *r.program;
  EXPECT_EQ(p.Pos().String(), "app.tavik:3:1");
  EXPECT_EQ(p.package.text(), "web");
  EXPECT_EQ(p.file, "app.tavik");
  // One `use` line makes one entry, however many modules it names.
  ASSERT_EQ(p.uses.size(), 1u);
  ASSERT_EQ(p.uses[0]->modules.size(), 2u);
  EXPECT_EQ(p.uses[0]->modules[1].text(), "json");
  // The assignment, both declarations of `f` and the class. The `use` line is kept apart and not
  // counted.
  ASSERT_EQ(p.statements.size(), 4u);
  // Both declarations stay in the statements; the map holds the later one; methods stay out.
  ASSERT_EQ(p.functions.size(), 1u);
  // The key is an interned symbol, and `at` throws if the name is absent instead of adding an
  // entry.
  const ast::FuncDecl* f = p.functions.at(ast::Symbol::Intern("f"));
  // Index 0 is the assignment and 1 the first `f`, so 2 is the second one.
  EXPECT_EQ(f, p.statements[2]);
  EXPECT_EQ(f->params.size(), 1u);
}

// Each source line after the package line makes one statement, so `s[i]` stands on line i + 2,
// which is how the expected positions below are found.
TEST(ParserTest, NodeFieldsAndPositions) {
  ParseResult r = Parse("t.tavik",
                        "package p\n$a = 1\n$b *= 2\n$c as text? = 3\nf($a)\n$d.e = 4\n"
                        "$r = a.[i]\n$t = `<p>`$x`</p>`\n$h = `<p>` \n");
  ASSERT_EQ(ErrorText(r), "");
  const auto& s = r.program->statements;
  ASSERT_EQ(s.size(), 8u);

  const auto* assign = s[0]->As<ast::AssignStmt>();
  ASSERT_NE(assign, nullptr);
  EXPECT_EQ(assign->Pos().String(), "t.tavik:2:4");  // at the `=`
  EXPECT_EQ(assign->target->As<ast::Variable>()->name.text(), "a");
  EXPECT_EQ(assign->value->As<ast::IntLit>()->value, 1);

  // `*=` on a variable declares a constant. It makes a VarDecl and not an assignment, and its
  // position is the start of the statement, not the operator.
  const auto* konst = s[1]->As<ast::VarDecl>();
  ASSERT_NE(konst, nullptr);
  EXPECT_EQ(konst->Pos().String(), "t.tavik:3:1");
  EXPECT_TRUE(konst->constant);
  EXPECT_EQ(konst->type, nullptr);

  // A type after the name also makes a declaration, here one that is not constant.
  const auto* typed = s[2]->As<ast::VarDecl>();
  ASSERT_NE(typed, nullptr);
  EXPECT_FALSE(typed->constant);
  ASSERT_NE(typed->type, nullptr);
  EXPECT_TRUE(typed->type->nullable);
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(typed->type->type, (types::Type{types::Kind::Text, true}));
  // The type has a position of its own: in `$c as text?` the word `text` begins at column 7.
  EXPECT_EQ(typed->type->Pos().String(), "t.tavik:4:7");

  const auto* call = s[3]->As<ast::ExpressionStmt>();
  ASSERT_NE(call, nullptr);
  // The statement starts at `f` in column 1 while the call inside it is placed one column further,
  // so the two positions must not be mixed up in messages.
  EXPECT_EQ(call->Pos().String(), "t.tavik:5:1");
  EXPECT_EQ(call->x->Pos().String(), "t.tavik:5:2");  // a call sits at its `(`

  EXPECT_EQ(s[4]->kind, ast::StmtKind::Assign);
  // A member as target with plain `=` stays an assignment, again placed at the operator, column 6
  // in `$d.e = 4`.
  EXPECT_EQ(s[4]->Pos().String(), "t.tavik:6:6");

  const auto* index = s[5]->As<ast::AssignStmt>()->value->As<ast::IndexExpr>();
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->Pos().String(), "t.tavik:7:7");  // `.[` sits at the `.`

  const auto* tmpl = s[6]->As<ast::AssignStmt>()->value->As<ast::TemplateLit>();
  ASSERT_NE(tmpl, nullptr);
  // Two pieces of HTML with the variable between them, in source order.
  ASSERT_EQ(tmpl->parts.size(), 3u);
  EXPECT_EQ(tmpl->parts[0]->kind, ast::ExprKind::HTMLLit);
  EXPECT_EQ(tmpl->parts[1]->kind, ast::ExprKind::Variable);
  EXPECT_EQ(tmpl->parts[2]->As<ast::HTMLLit>()->value, "</p>");

  // A piece of HTML with nothing joined to it stays a plain literal and is not wrapped in a
  // template of one part.
  EXPECT_EQ(s[7]->As<ast::AssignStmt>()->value->kind, ast::ExprKind::HTMLLit);
}

// With `and` binding tighter than `or`, and the minus tighter than both, `$a && -$b || $c` must
// have `or` at the root, `and` on its left, and the minus on the right of that.
TEST(ParserTest, OperatorKinds) {
  ParseResult r = Parse("", "package p\n$r = $a && -$b || $c\n");
  ASSERT_EQ(ErrorText(r), "");
  const auto* orx = r.program->statements[0]->As<ast::AssignStmt>()->value->As<ast::InfixExpr>();
  ASSERT_NE(orx, nullptr);
  EXPECT_EQ(orx->op, token::Kind::OR);
  // The operator's text is the word form, although the source spelled it `||`.
  EXPECT_EQ(orx->OpText(), "or");
  const auto* andx = orx->left->As<ast::InfixExpr>();
  ASSERT_NE(andx, nullptr);
  EXPECT_EQ(andx->op, token::Kind::AND);
  const auto* neg = andx->right->As<ast::PrefixExpr>();
  ASSERT_NE(neg, nullptr);
  EXPECT_EQ(neg->OpText(), "-");
}

// Reads fields that the canonical text drops or that need telling apart by order.
TEST(ParserTest, NewAndCatchAndForFields) {
  ParseResult r = Parse("",
                        "package p\n$n = new ns.Foo(1)\nfor $i, $x in $xs\nend for\n"
                        "try\ncatch ($e)\nend try\n");
  ASSERT_EQ(ErrorText(r), "");
  const auto* n = r.program->statements[0]->As<ast::AssignStmt>()->value->As<ast::NewExpr>();
  ASSERT_NE(n, nullptr);
  // The namespace is kept in the tree even though `new ns.Foo(1)` prints as `new Foo(1)`.
  EXPECT_EQ(n->ns.text(), "ns");
  EXPECT_EQ(n->class_name.text(), "Foo");
  EXPECT_EQ(n->args.size(), 1u);
  const auto* f = r.program->statements[1]->As<ast::ForStmt>();
  ASSERT_NE(f, nullptr);
  // With two loop names the first is the index and the second the element.
  EXPECT_EQ(f->index_var.text(), "i");
  EXPECT_EQ(f->var.text(), "x");
  const auto* t = r.program->statements[2]->As<ast::TryStmt>();
  ASSERT_NE(t, nullptr);
  // The catch body is empty here, so only the flag tells that the clause was written at all.
  EXPECT_TRUE(t->has_catch);
  EXPECT_EQ(t->catch_var.text(), "e");
  EXPECT_FALSE(t->has_finally);
}

}  // namespace
}  // namespace tavik::parser

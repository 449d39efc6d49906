/*
 * Compiles small javascript blocks through the real parser and compares the resulting script, or
 * the refusal, with the exact text expected. Helpers wrap a few functions into a program, compile
 * its block and cut the result down to the part a test cares about; when something goes wrong they
 * return a marker string, so the comparison itself shows what happened. One test also hands a
 * script to node, to confirm that repeated declarations give text that parses. Since whole texts
 * are compared, a change in the compiler's spacing or names has to be repeated here.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "jscompile/jscompile.h"
#include "parser/parser.h"

namespace tavik::jscompile {
namespace {

// Written out again rather than shared with the compiler, so a change to the wrapper's head fails
// here until both texts agree.
constexpr std::string_view kHead =
    "(function () {\n"
    "  'use strict';\n"
    "  var __tavik = window.tavik;\n"
    "  var doc = __tavik.document;\n"
    "  var out = __tavik.out;\n"
    "  var raw = __tavik.raw;\n"
    "  var json = __tavik.json;\n"
    "  var http = __tavik.http;\n"
    "  var clipboard = __tavik.clipboard;\n"
    "  var canvas = __tavik.canvas;\n"
    "\n";

// Parses `src` with the real parser and compiles its first javascript block.
base::Result<Result> CompileSource(std::string_view src) {
  const parser::ParseResult parsed = parser::Parse("ui.tavik", src);
  // A parse error marks the test as failed but does not stop it, so the compiler's answer is still
  // seen.
  for (const base::Error& e : parsed.errors) ADD_FAILURE() << "parse error: " << e.Message();
  for (const ast::Statement* s : parsed.program->statements) {
    if (const auto* js = s->As<ast::JavaScriptDecl>()) return Compile(js);
  }
  ADD_FAILURE() << "no javascript block in:\n" << src;
  // Compiling a null block yields a refusal, which gives the caller a failed Result to handle like
  // the others.
  return Compile(nullptr);
}

std::string Block(std::string_view funcs) {
  return "package p\njavascript ui\n" + std::string(funcs) + "end javascript\n";
}

// The compiled text between the wrapper's head and its register call.
std::string Body(std::string_view funcs) {
  base::Result<Result> r = CompileSource(Block(funcs));
  // The error becomes the returned text, so a body that does not compile shows its message in the
  // caller's mismatch.
  if (!r.ok()) return "ERROR " + r.error().Message();
  std::string_view s = r->source;
  if (!s.starts_with(kHead)) return "BAD HEAD\n" + r->source;
  s.remove_prefix(kHead.size());
  // The search text starts with the line feed of the blank line before the register call, so the
  // body keeps its own last line feed. Without a match the whole rest is returned.
  return std::string(s.substr(0, s.find("\n  __tavik.register({\n")));
}

std::string Refusal(std::string_view funcs) {
  base::Result<Result> r = CompileSource(Block(funcs));
  if (r.ok()) return "COMPILED\n" + r->source;
  // The typed detail has to come along with the message, and both must give the same text.
  const Error* e = r.error().As<Error>();
  if (e == nullptr) return "NO DETAIL " + r.error().Message();
  EXPECT_EQ(r.error().Message(), e->Text());
  return e->Text();
}

// One block that touches most of the translation at once. `delete` and `$class` are reserved words
// in JavaScript and get an underscore; `$out` gets one too, which keeps the wrapper's `out`
// callable beside it. A loop with two variables goes through `entries`, one with a single variable
// through `iter`. The first assignment to a name becomes a `let`, a later one a plain assignment,
// and `*=` a `const`. The `<` in "</b>" is written as `\x3c`, so the script's text holds no
// closing tag.
TEST(CompileTest, WholeWrapper) {
  base::Result<Result> r =
      CompileSource(Block("    func delete($items, $n = 2, $class = \"a\")\n"
                          "        $total = 0\n"
                          "        for $i, $x in $items\n"
                          "            if $i > $n then\n"
                          "                break\n"
                          "            else if $x == null then\n"
                          "                continue\n"
                          "            else\n"
                          "                $seen = true\n"
                          "            end if\n"
                          "            $total = $total + $x\n"
                          "        end for\n"
                          "        for $x in $items\n"
                          "            $items[0] = $total\n"
                          "        end for\n"
                          "        $items.name = \"</b>\"\n"
                          "        return $total\n"
                          "    end func\n"
                          "\n"
                          "    func show($el)\n"
                          "        $doc.get_element_by_id(\"out\").text.set(delete([1, 2], 1))\n"
                          "        $out = not $el\n"
                          "        $out = -$out\n"
                          "        $class as int32? *= $el.value()\n"
                          "        out($out, document.title, $class)\n"
                          "    end func\n"));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->name, "ui");
  // Source names, not the JavaScript ones: `delete` stays without its underscore here.
  EXPECT_EQ(r->functions, (std::vector<std::string>{"delete", "show"}));
  EXPECT_EQ(r->source, std::string(kHead) + R"(  function delete_(items, n, class_) {
    if (n === null || n === undefined) { n = 2; }
    if (class_ === null || class_ === undefined) { class_ = "a"; }
    let total = 0;
    for (const [i, x] of __tavik.entries(items)) {
      if (__tavik.truthy((__tavik.number(i) > __tavik.number(n)))) {
        break;
      } else if (__tavik.truthy(__tavik.eq(x, null))) {
        continue;
      } else {
        let seen = true;
      }
      total = __tavik.add(total, x);
    }
    for (const x of __tavik.iter(items)) {
      __tavik.set(items, 0, total);
    }
    __tavik.set(items, "name", "\x3c/b>");
    return total;
  }

  function show(el) {
    __tavik.method(__tavik.get(__tavik.method(doc, "get_element_by_id")("out"), "text"), "set")(delete_([1, 2], 1));
    let out_ = (!__tavik.truthy(el));
    out_ = (-__tavik.number(out_));
    const class_ = __tavik.int(__tavik.method(el, "value")());
    out(out_, __tavik.get(document_, "title"), class_);
  }

  __tavik.register({
    "delete": delete_,
    "show": show,
  });
})();
)");
}

// A switch becomes an if chain, so a `break` or `continue` in a case acts on the enclosing loop.
// The subject is read once into a constant numbered by nesting depth: the inner switch uses
// `__sw2`, and the one after it is back at `__sw1`, which the braces around each switch keep
// apart. A switch with nothing but a default turns into `if (true)`, and a case without statements
// keeps its empty branch.
TEST(CompileTest, Switches) {
  EXPECT_EQ(Body("    func pick($v, $list)\n"
                 "        while true\n"
                 "            switch $v\n"
                 "            case 1, \"a\"\n"
                 "                break\n"
                 "            case in $list\n"
                 "                switch $v.kind\n"
                 "                default\n"
                 "                    out(\"x\")\n"
                 "                end switch\n"
                 "            default\n"
                 "                continue\n"
                 "            end switch\n"
                 "            switch $v\n"
                 "            case 2\n"
                 "            end switch\n"
                 "        end while\n"
                 "    end func\n"),
            R"(  function pick(v, list) {
    while (__tavik.truthy(true)) {
      {
        const __sw1 = v;
        if (__tavik.eq(__sw1, 1) || __tavik.eq(__sw1, "a")) {
          break;
        } else if (__tavik.includes(list, __sw1)) {
          {
            const __sw2 = __tavik.get(v, "kind");
            if (true) {
              out("x");
            }
          }
        } else {
          continue;
        }
      }
      {
        const __sw1 = v;
        if (__tavik.eq(__sw1, 2)) {
        }
      }
    }
  }
)");
}

// The three shapes are catch without a variable, catch with a variable and finally, and finally
// alone. JavaScript's own catch variable is `__err` in both catch forms; the named form first
// passes it through `__tavik.error`, so the script's `$e` is the converted error. Without a catch
// part none is written, and the error goes on after the finally block.
TEST(CompileTest, TryForms) {
  EXPECT_EQ(Body("    func t()\n"
                 "        try\n            a()\n        catch\n            b()\n        end try\n"
                 "        try\n            a()\n        catch $e\n            out($e.message)\n"
                 "        finally\n            c()\n        end try\n"
                 "        try\n            a()\n        finally\n            c()\n        end try\n"
                 "    end func\n"),
            R"(  function t() {
    try {
      a();
    } catch (__err) {
      b();
    }
    try {
      a();
    } catch (__err) {
      const e = __tavik.error(__err);
      out(__tavik.get(e, "message"));
    } finally {
      c();
    }
    try {
      a();
    } finally {
      c();
    }
  }
)");
}

TEST(CompileTest, Expressions) {
  struct Case {
    const char* expr;
    const char* want;
  };
  // Each row is compiled as the value of a `return`. Arithmetic and ordering convert both sides
  // with `number`, while `+` and `==` go to runtime helpers. Nesting shows the precedence: in `$a
  // - $b * 2` the product is the right operand of the minus. A cast to `string?` gives the same
  // call as one to `string` would need, `text`, and a cast to `element` leaves no trace. Bare
  // `document` becomes `document_` while `$doc` becomes the wrapper's `doc`.
  const Case cases[] = {
      {"[0.1, 123456.0, 1234567.0, 2.0, 0.00001, 100000.0, 42]",
       "[0.1, 123456, 1.234567e+06, 2, 1e-05, 100000, 42]"},
      {R"("x\"y\\z\n</b>")", R"("x\"y\\z\n\x3c/b>")"},
      {R"({"x y": 1, b: $a, c: [true, false, null]})",
       R"({"x y": 1, "b": a, "c": [true, false, null]})"},
      {"`<p class=\"a\">`$a`</p>` + `<b>`",
       R"(__tavik.add(__tavik.concat([__tavik.raw("\x3cp class=\"a\">"), a, __tavik.raw("\x3c/p>")]), __tavik.raw("\x3cb>")))"},
      {"$a - $b * 2",
       "(__tavik.number(a) - __tavik.number((__tavik.number(b) * __tavik.number(2))))"},
      {"$a / $b % 3",
       "(__tavik.number((__tavik.number(a) / __tavik.number(b))) % __tavik.number(3))"},
      {"$a <= $b and $a >= $b",
       "(__tavik.truthy((__tavik.number(a) <= __tavik.number(b))) && "
       "__tavik.truthy((__tavik.number(a) >= __tavik.number(b))))"},
      {"$a < $b or $a",
       "(__tavik.truthy((__tavik.number(a) < __tavik.number(b))) || __tavik.truthy(a))"},
      {"$a == $b", "__tavik.eq(a, b)"},
      {"$a != $b", "(!__tavik.eq(a, b))"},
      {"not $a", "(!__tavik.truthy(a))"},
      {"-$a", "(-__tavik.number(a))"},
      {"$a + $b", "__tavik.add(a, b)"},
      {"$list.add(1).first()", R"(__tavik.method(__tavik.method(list, "add")(1), "first")())"},
      {"$list[0][$a]", "__tavik.at(__tavik.at(list, 0), a)"},
      {"$a as string?", "__tavik.text(a)"},
      {"$a as float64", "__tavik.float(a)"},
      {"$a as uint8", "__tavik.int(a)"},
      {"$a as check", "__tavik.bool(a)"},
      {"$a as element", "a"},
      {"e(1, 2, 3)", "e(1, 2, 3)"},
      {"out(raw(1))", "out(raw(1))"},
      {"window.location", R"(__tavik.get(window, "location"))"},
      {"console", "console"},
      {"document", "document_"},
      {"foo", "foo"},
      {"this", "this_"},
      {"$doc", "doc"},
  };
  for (const Case& c : cases) {
    // The parameters declare the variables that the rows use; an undeclared one would be refused
    // instead of compiled.
    const std::string funcs =
        "    func e($a, $b, $list)\n        return " + std::string(c.expr) + "\n    end func\n";
    EXPECT_EQ(Body(funcs),
              "  function e(a, b, list) {\n    return " + std::string(c.want) + ";\n  }\n")
        << c.expr;
  }
}

// `$a` belongs to the enclosing function, so the lookup has to go past the literal's own scope to
// find it. The sum nests to the left: x and y are added first, then a.
TEST(CompileTest, FunctionLiteral) {
  // The literal's own lines sit two blanks in from the line start; its default is ignored.
  EXPECT_EQ(Body("    func f($a)\n"
                 "        return func($x, $y = 5)\n            return $x + $y + $a\n"
                 "        end func\n"
                 "    end func\n"),
            "  function f(a) {\n"
            "    return function (x, y) {\n"
            "    return __tavik.add(__tavik.add(x, y), a);\n"
            "  };\n"
            "  }\n");
}

// After the inner block has ended, `$x = $x` means the outer variable again and is written as a
// plain assignment without `let`.
TEST(CompileTest, Scopes) {
  // A declaration's value still sees the outer variable; a declaration in an inner block shadows
  // it with a let of its own.
  EXPECT_EQ(Body("    func a()\n        $x = 1\n        if true then\n"
                 "            $x as int8 = $x\n        end if\n        $x = $x\n"
                 "    end func\n"),
            "  function a() {\n    let x = 1;\n    if (__tavik.truthy(true)) {\n"
            "      let x = __tavik.int(x);\n    }\n    x = x;\n  }\n");
  // Loop and catch variables named doc are renamed, not refused.
  EXPECT_EQ(Body("    func a()\n        for $doc, $x in [1]\n        end for\n"
                 "        try\n        catch $doc\n        end try\n    end func\n"),
            "  function a() {\n    for (const [doc_, x] of __tavik.entries([1])) {\n    }\n"
            "    try {\n    } catch (__err) {\n      const doc_ = __tavik.error(__err);\n    }\n"
            "  }\n");
}

// A second let of one name in one block is a syntax error that stops every function of the
// block in the browser; a re-declaration in the same scope assigns, with its conversion.
TEST(CompileTest, RedeclarationInTheSameScopeAssigns) {
  struct Case {
    const char* funcs;
    const char* want;
  };
  // The rows differ in where the name was first bound. A variable set earlier in the function, a
  // parameter and a literal's parameter all count as the same scope, so `$x as int8 = $x` becomes
  // `x = __tavik.int(x)`. A `*=` on such a name drops its `const` and assigns as well.
  const Case cases[] = {
      {"    func a()\n        $x = 1\n        $x as int8 = $x\n        $x *= \"s\"\n"
       "    end func\n",
       "  function a() {\n    let x = 1;\n    x = __tavik.int(x);\n    x = \"s\";\n  }\n"},
      {"    func a($x, $class)\n        $x as string = $x\n        $class as float64 *= 1\n"
       "    end func\n",
       "  function a(x, class_) {\n    x = __tavik.text(x);\n    class_ = __tavik.float(1);\n"
       "  }\n"},
      {"    func a()\n        return func($v)\n            $v as bool = $v\n        end func\n"
       "    end func\n",
       "  function a() {\n    return function (v) {\n    v = __tavik.bool(v);\n  };\n  }\n"},
      // A loop variable lives in the loop's head: the body's declaration shadows it once.
      {"    func a()\n        for $i, $x in [1]\n            $x as int8 = $x\n"
       "            $x as int16 = $i\n        end for\n    end func\n",
       "  function a() {\n    for (const [i, x] of __tavik.entries([1])) {\n"
       "      let x = __tavik.int(x);\n      x = __tavik.int(i);\n    }\n  }\n"},
      {"    func a()\n        try\n        catch $e\n            $e as string = $e.message\n"
       "        end try\n    end func\n",
       "  function a() {\n    try {\n    } catch (__err) {\n      const e = __tavik.error(__err);\n"
       "      e = __tavik.text(__tavik.get(e, \"message\"));\n    }\n  }\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Body(c.funcs), c.want) << c.funcs;
}

// Whether node accepts `script` as JavaScript; nullopt when node is not installed.
std::optional<bool> NodeAccepts(const std::string& script) {
  // A shell lookup that fails means there is no node to ask, which is a different answer from a
  // rejected script.
  if (std::system("command -v node >/dev/null 2>&1") != 0) return std::nullopt;
  // The process id keeps test processes that run at the same time from writing to one file.
  const std::filesystem::path file = std::filesystem::temp_directory_path() /
                                     ("tavik_jscheck_" + std::to_string(::getpid()) + ".js");
  // The stream is a temporary, so the file is written out and closed at the end of this statement,
  // before node opens it.
  std::ofstream(file, std::ios::binary) << script;
  const std::string command = "node --check '" + file.string() + "' >/dev/null 2>&1";
  // With `--check` node parses the script without running it, so `window.tavik` need not exist.
  const int status = std::system(command.c_str());
  std::filesystem::remove(file);
  return status == 0;
}

TEST(CompileTest, RedeclaringBlocksParseAsJavaScript) {
  // Names are declared again in the function body, in a loop body and in an if block, and `$p`
  // over a parameter. In the loop and the if block the first declaration needs a `let` and the
  // second must not have one.
  std::string funcs =
      "    func a($p)\n        $x = 1\n        $x as int8 = $x\n        $p as string = $p\n"
      "        for $x in [$p]\n            $x as int8 = $x\n            $x as int8 = 2\n"
      "        end for\n        if $x then\n            $x as int8 = 3\n"
      "            $x as int8 = 4\n        end if\n        return $x\n    end func\n";
  base::Result<Result> r = CompileSource(Block(funcs));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // Asked before the skip below, so a machine without node still checks that the block compiles.
  const std::optional<bool> accepted = NodeAccepts(r->source);
  if (!accepted) GTEST_SKIP() << "node is not installed";
  EXPECT_TRUE(*accepted) << r->source;
  // The check itself tells a second let apart.
  EXPECT_EQ(NodeAccepts("function a() {\n  let x = 1;\n  let x = 2;\n}\n"), false);
}

TEST(CompileTest, Refusals) {
  struct Case {
    const char* funcs;
    const char* want;
  };
  // The two longest messages are kept apart from the table; rows that expect one of them give the
  // position alone.
  const char* undefined_y =
      "javascript blogunda tanimsiz degisken: $y. Blok tarayicida calisir, sunucudaki "
      "degiskenler oraya tasinmaz; belge icin $doc kullanin";
  const std::string doc_decl =
      "$doc javascript blogunda belgeyi gosterir; ayni adda bir degisken tanimlanamaz";
  // Positions point at the construct that is refused: `$y` in a default at 3:17, but an assignment
  // to `$doc` at its `=` sign, 4:14. The first row shows that a variable set inside an `if` is
  // unknown after it. A single loop variable named `$doc` is refused at the `for`, while the form
  // with two variables in the Scopes test is renamed. A `break` in a function literal does not
  // count as inside the loop around the literal.
  const Case cases[] = {
      {"    func a($x)\n        if $x then\n            $y = 1\n        end if\n"
       "        return $y\n    end func\n",
       "ui.tavik:7:16: "},
      {"    func a($x = $y)\n    end func\n", "ui.tavik:3:17: "},
      {"    func a($doc)\n    end func\n", "ui.tavik:3:12: "},
      {"    func a()\n        $doc *= 1\n    end func\n", "ui.tavik:4:9: "},
      {"    func a()\n        for $doc in [1]\n        end for\n    end func\n", "ui.tavik:4:9: "},
      {"    func a()\n        return func($doc)\n        end func\n    end func\n",
       "ui.tavik:4:21: "},
      {"    func a()\n        $doc = 1\n    end func\n",
       "ui.tavik:4:14: $doc belgeyi gosterir, uzerine yazilamaz"},
      {"    func a()\n        with $x\n            .b()\n        end with\n    end func\n",
       "ui.tavik:4:9: 'with' javascript blogunda kullanilamaz; zincirleme yerine cagrilar tek tek "
       "yazilir"},
      {"    func a()\n        func b()\n        end func\n    end func\n",
       "ui.tavik:4:9: javascript blogunda ic ice fonksiyon tanimlanamaz: \"b\" blogun en ust "
       "seviyesine alinmalidir"},
      {"    func a()\n        return new ns.Foo(1)\n    end func\n",
       "ui.tavik:4:16: 'new Foo' javascript blogunda kullanilamaz; siniflar sunucu tarafidir"},
      {"    func a()\n        return self\n    end func\n",
       "ui.tavik:4:16: bu ifade javascript'e cevrilemiyor: SelfExpr"},
      {"    func a()\n        f() = 1\n    end func\n",
       "ui.tavik:4:10: bu ifade javascript'e cevrilemiyor: CallExpr"},
      {"    func a()\n        while true\n            $f = func()\n                break\n"
       "            end func\n        end while\n    end func\n",
       "ui.tavik:6:17: 'break' yalnizca dongu icinde kullanilabilir"},
      {"    func a()\n    end func\n    func b()\n    end func\n    func a()\n    end func\n",
       "ui.tavik:7:5: \"a\" fonksiyonu bu blokta zaten tanimli (ui.tavik:3:5)"},
      // An error inside a function wins over a duplicate name.
      {"    func a()\n    end func\n    func a()\n        with $x\n        end with\n    end "
       "func\n",
       "ui.tavik:6:9: 'with' javascript blogunda kullanilamaz; zincirleme yerine cagrilar tek tek "
       "yazilir"},
  };
  for (const Case& c : cases) {
    std::string want = c.want;
    // A row ending in ": " gets its message here, picked by whether its source mentions `$doc`. So
    // `func a($doc)` with "ui.tavik:3:12: " expects the text about declaring `$doc`, and `func
    // a($x = $y)` the one about an undefined variable. A new row with a bare position has to fit
    // one of these two.
    if (want.ends_with(": ")) {
      want += (std::string_view(c.funcs).find("$doc") != std::string_view::npos) ? doc_decl
                                                                                 : undefined_y;
    }
    EXPECT_EQ(Refusal(c.funcs), want) << c.funcs;
  }
}

// With no block there is no source position: the line is 0 and the message carries no file prefix,
// yet the typed detail is still there.
TEST(CompileTest, NoBlock) {
  base::Result<Result> r = Compile(nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "derlenecek javascript blogu yok");
  ASSERT_NE(r.error().As<Error>(), nullptr);
  EXPECT_EQ(r.error().As<Error>()->pos.line, 0);
}

// Compiling takes the block as const and builds a new Compiler each time, so no scope or name from
// the first run may show in the second.
TEST(CompileTest, SameNodeSameText) {
  const parser::ParseResult parsed =
      parser::Parse("ui.tavik", Block("    func a($x)\n        return $x + 1\n    end func\n"));
  // Points into the parsed tree, so `parsed` has to stay alive through both compilations.
  const auto* js = parsed.program->statements[0]->As<ast::JavaScriptDecl>();
  ASSERT_NE(js, nullptr);
  base::Result<Result> first = Compile(js);
  base::Result<Result> second = Compile(js);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(first->source, second->source);
}

}  // namespace
}  // namespace tavik::jscompile

/*
 * Tests the parser through Parse: the exact text and position of its errors, how a script is split
 * into statements, and the nodes it builds. The last parser test generates random insert_many
 * calls and checks that the lazily kept list agrees with a fully built tree, reading the values
 * back with ForEachValue and comparing them with SameNode.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "kovra/kovql/ast.h"
#include "kovra/kovql/parser.h"

namespace kovra::kovql {
namespace {

// Reduces a parse to one string, "ok" or the full message, so accepted and refused scripts can
// share one table.
std::string ErrorOf(std::string_view script) {
  auto r = Parse(script);
  return r.ok() ? "ok" : r.error().Message();
}

// Messages are compared whole, so a change of wording or of a reported column fails here as much
// as a change in what is accepted.
TEST(Parse, ErrorsWithPositions) {
  struct Case {
    std::string_view script;
    std::string_view want;
  };
  const Case cases[] = {
      {"from('a') from('b')", "line 1, col 11: expected '.' or ';' after from(...), found 'from'"},
      {"from('a').all() x", "line 1, col 17: expected '.' or ';' after .all(...), found 'x'"},
      {"from('a\n')", "line 1, col 6: unterminated string"},
      {"from(\"a\\", "line 1, col 6: unterminated string"},
      {"from('\\u12g4')", "line 1, col 6: \\u needs 4 hex digits"},
      {"x(15251w)", "line 1, col 3: duration 15251w is too long"},
      {"x(1.5h)", "line 1, col 3: duration 1.5h must be a positive whole number"},
      {"x(1e3s)", "line 1, col 3: duration 1e3s must be a positive whole number"},
      {"x(-5m)", "line 1, col 3: duration -5m must be a positive whole number"},
      {"x(0s)", "line 1, col 3: duration 0s must be a positive whole number"},
      {"x(5S)", "line 1, col 3: unknown duration unit \"S\" in 5S (use ms, s, m, h, d, w)"},
      {"x(5m2)", "line 1, col 5: expected ',' or \")\", found \"2\""},
      {"x(1.)", "line 1, col 5: expected a step name after '.', found \")\""},
      {"x(5e)", "line 1, col 3: unknown duration unit \"e\" in 5e (use ms, s, m, h, d, w)"},
      {"\xEF\xBB\xBF"
       "from('a')",
       "line 1, col 1: unexpected character '\\ufeff'"},
      {"x('ğ' ~)", "line 1, col 7: unexpected character '~'"},
      {"'ğ' x",
       "line 1, col 1: a statement must start with a call such as from(...) or "
       "create_schema(...), found string 'ğ'"},
      {"f('ğ' x)", "line 1, col 7: expected ',' or \")\", found 'x'"},
      {"f(\n'ğ' x)", "line 2, col 5: expected ',' or \")\", found 'x'"},
      {"x({a: 1, a: 2})", "line 1, col 10: duplicate key 'a'"},
      {"x({a: 1 b: 2})", "line 1, col 9: expected ',' or '}' after 'a', found 'b'"},
      {"x({a: 1, [: 2})", "line 1, col 10: expected a key, found \"[\""},
      {"x({1: 'x', 2 3})", "line 1, col 14: expected \":\", found \"3\""},
      {"x($0)", "line 1, col 3: parameters start at $1"},
      {"x($00)", "line 1, col 3: parameters start at $1"},
      {"x($99999999999999999999)", "line 1, col 3: parameters start at $1"},
      {"x($)", "line 1, col 3: expected a parameter number after $ (e.g. $1)"},
      {"x(9223372036854775808)",
       "line 1, col 3: integer 9223372036854775808 is out of range for int64"},
      {"x(1e400)", "line 1, col 3: invalid number 1e400"},
      {"null(1)", "line 1, col 1: 'null' must be called: null(...)"},
      {"from", "line 1, col 1: 'from' must be called: from(...)"},
      {"f(a.b)", "line 1, col 6: expected '(' after .b"},
      {"from('a')[1]", "line 1, col 10: expected '.' or ';' after from(...), found \"[\""},
      {"from('a').;", "line 1, col 11: expected a step name after '.', found \";\""},
      {"from(;)", "line 1, col 6: expected a value, found \";\""},
      {"from(/x/)", "line 1, col 6: regex literals are not supported; write regex('pattern')"},
      {"a()\n  ### open", "line 2, col 3: unterminated ### comment block"},
      {"a(1)\r\n\tb(", "line 2, col 2: expected '.' or ';' after a(...), found 'b'"},
      {"a(1, \xff)", "line 1, col 1: source is not valid UTF-8"},
      {";from('a');;from('b')", "ok"},
      {"from('a').where[x]", "ok"},
      {"x({a: 1,}, [1,], f(,))", "line 1, col 20: expected a value, found \",\""},
      // A token error anywhere comes before a syntax error earlier in the script.
      {"x(1 2) ~", "line 1, col 8: unexpected character '~'"},
      {"x(1 2);\ny({a: 1 b: 2}) 'open", "line 2, col 16: unterminated string"},
  };
  // The script is streamed so that a failure shows which case it was.
  for (const Case& c : cases) EXPECT_EQ(ErrorOf(c.script), c.want) << c.script;
}

TEST(Parse, EmptyScriptsAndSources) {
  // Blank text, comments alone and bare semicolons all parse to zero statements and not to an
  // error.
  for (std::string_view s : {"", "  \n ", "# only\n// comments\n### block ###", ";;;"}) {
    auto r = Parse(s);
    ASSERT_TRUE(r.ok()) << s;
    EXPECT_TRUE(r->empty()) << s;
  }
  // Empty statements between semicolons are dropped, leaving two.
  auto r = Parse(";from('a') ;;\n  from('b').all() # all\n");
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].source, "from('a')");
  // The closing comment stays in the source because no semicolon comes before it; only outer
  // whitespace is trimmed.
  EXPECT_EQ((*r)[1].source, "from('b').all() # all");
  EXPECT_EQ((*r)[1].head.pos, (Pos{2, 3}));
  EXPECT_EQ((*r)[1].steps[0].pos, (Pos{2, 13}));

  // Here the semicolon ends the statement first, so the comment belongs to an empty statement and
  // disappears.
  auto c = Parse("from('a') ; # after\n");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ((*c)[0].source, "from('a')");
}

TEST(Parse, ValueNodes) {
  // One call with sixteen arguments, each a different form of value; the checks below index them
  // in the order written.
  auto r = Parse(
      "f(null, true, False, 'it\\'s\\t\\q\\u00e9\\ud800', 1_000, 1e3, -9223372036854775808, 15250w,"
      " 5m, $01, {}, {1, 2}, {a}, {1: 'x', b: [1],}, (1, 2), a.b())");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  const std::vector<Value>& a = (*r)[0].head.elems;
  ASSERT_EQ(a.size(), 16u);
  EXPECT_EQ(a[0].kind, Kind::kNull);
  EXPECT_TRUE(a[1].kind == Kind::kBool && a[1].b);
  // Keywords are case-sensitive, so False is an ordinary name.
  EXPECT_EQ(Describe(a[2]), "name 'False'");
  EXPECT_EQ(a[3].text, "it's\t\\q\xc3\xa9\xef\xbf\xbd");
  // The underscore is dropped from the value but kept in the text, which holds the number as
  // written.
  EXPECT_TRUE(a[4].is_int && a[4].i == 1000 && a[4].text == "1_000");
  // An exponent makes the number a float even when its value is whole.
  EXPECT_TRUE(!a[5].is_int && a[5].f == 1000.0);
  // The minus has to be taken together with the digits, since 9223372036854775808 alone is out of
  // range.
  EXPECT_EQ(a[6].i, INT64_MIN);
  EXPECT_EQ(a[7].kind, Kind::kDuration);
  // The longest duration in whole weeks: 15250 * 604,800 s is 9.2232e18 ns, just under the int64
  // limit of about 9.2234e18.
  EXPECT_EQ(a[7].i, 15250 * 604'800'000'000'000LL);
  EXPECT_EQ(a[8].i, 5 * 60'000'000'000LL);
  EXPECT_TRUE(a[9].kind == Kind::kParam && a[9].i == 1);
  // Empty braces are an object, whereas braces around values without colons, as in the next two
  // arguments, are an array.
  EXPECT_TRUE(a[10].kind == Kind::kObject && a[10].keys.empty());
  EXPECT_TRUE(a[11].kind == Kind::kArray && a[11].elems.size() == 2 && a[11].pos == (Pos{1, 102}));
  EXPECT_TRUE(a[12].kind == Kind::kArray && a[12].elems[0].kind == Kind::kIdent);
  ASSERT_EQ(a[13].kind, Kind::kObject);
  // A numeric key is stored as its text, and the trailing comma adds no entry.
  EXPECT_EQ(a[13].keys, (std::vector<std::string>{"1", "b"}));
  ASSERT_NE(a[13].Get("b"), nullptr);
  EXPECT_EQ(Describe(a[13].Get("b")), "array");
  EXPECT_EQ(Describe(a[14]), "tuple");
  EXPECT_EQ(Describe(a[15]), "chain");
  // Inside a value, a chain may start from a bare name; a statement's own head has to be a call.
  EXPECT_EQ(Describe(a[15].head.get()), "name 'a'");
}

// Lists inside objects inside lists, and chains inside both: each node keeps its own elements.
TEST(Parse, NestedLists) {
  // Each nested list has a different length or content, so elements that end up in the wrong
  // parent show in the counts and numbers below.
  auto r = Parse("f([{a: [1, {b: 2, c: [3, 4]}], d: g.h([5], {e: 6})}, [7, i.j(8)], 9])");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  const std::vector<Value>& top = (*r)[0].head.elems;
  ASSERT_EQ(top.size(), 1u);
  const Value& list = top[0];
  ASSERT_EQ(list.elems.size(), 3u);
  const Value& obj = list.elems[0];
  ASSERT_EQ(obj.keys, (std::vector<std::string>{"a", "d"}));
  ASSERT_EQ(obj.elems[0].elems.size(), 2u);
  const Value& inner = obj.elems[0].elems[1];
  EXPECT_EQ(inner.keys, (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(inner.elems[1].elems.size(), 2u);
  EXPECT_EQ(inner.elems[1].elems[1].i, 4);
  // The value of d, g.h([5], {e: 6}): the name g is the head, and h is the single step holding
  // both arguments.
  const Value& chain = obj.elems[1];
  ASSERT_EQ(Describe(chain), "chain");
  ASSERT_EQ(chain.steps.size(), 1u);
  ASSERT_EQ(chain.steps[0].args.size(), 2u);
  EXPECT_EQ(chain.steps[0].args[0].elems[0].i, 5);
  EXPECT_EQ(chain.steps[0].args[1].keys, (std::vector<std::string>{"e"}));
  ASSERT_EQ(list.elems[1].elems.size(), 2u);
  EXPECT_EQ(list.elems[1].elems[1].steps[0].args[0].i, 8);
  EXPECT_EQ(list.elems[2].i, 9);
}

TEST(Parse, ColumnsCountCodePoints) {
  // ğ takes two bytes in UTF-8 but one column, so x is at column 7; counting bytes would give 8.
  auto r = Parse("f('ğ' x)");
  ASSERT_FALSE(r.ok());
  const PosError* p = PositionOf(r.error());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->pos, (Pos{1, 7}));
  EXPECT_EQ(p->msg, "expected ',' or \")\", found 'x'");
}

// Two nodes with the same kind, position, texts, numbers, keys and children.
bool SameNode(const Value& a, const Value& b) {
  // Both sizes and the presence of a head are compared before anything is indexed or dereferenced,
  // so the loops below can use a's sizes for b too.
  if (a.kind != b.kind || a.pos != b.pos || a.b != b.b || a.is_int != b.is_int || a.i != b.i ||
      a.text != b.text || a.keys != b.keys || a.key_pos != b.key_pos ||
      a.elems.size() != b.elems.size() || a.steps.size() != b.steps.size() ||
      bool(a.head) != bool(b.head) || (a.head && !SameNode(*a.head, *b.head))) {
    return false;
  }
  // NaN differs from itself, so two NaN values are matched explicitly.
  if (!(a.f == b.f || (a.f != a.f && b.f != b.f))) return false;
  for (size_t i = 0; i < a.elems.size(); ++i) {
    if (!SameNode(a.elems[i], b.elems[i])) return false;
  }
  for (size_t i = 0; i < a.steps.size(); ++i) {
    const Step &x = a.steps[i], &y = b.steps[i];
    if (x.name != y.name || x.pos != y.pos || x.args.size() != y.args.size()) return false;
    for (size_t k = 0; k < x.args.size(); ++k) {
      if (!SameNode(x.args[k], y.args[k])) return false;
    }
  }
  return true;
}

// Random insert_many lists, mostly objects of parameters with some oddity here and there, read
// as a lazy list (which takes plain parameter objects straight from the text) and as the same
// list under a step of the same length that is parsed as a tree: the same errors at the same
// places, the same values read back, the same steps after the list, and parameter numbers kept
// only for lists whose values are all parameter objects with one key list.
TEST(Parse, LazyListReadsLikeTheTree) {
  // A new seed each run; KOVQL_SEED=n repeats one.
  const char* fixed = std::getenv("KOVQL_SEED");
  // Without KOVQL_SEED each run covers different scripts; the trace below prints the seed, so a
  // failing run can be repeated.
  const uint32_t seed = fixed ? uint32_t(std::strtoul(fixed, nullptr, 10)) : std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  // Picks one entry evenly, and an entry listed twice is twice as likely. The list must not be
  // empty, because of the modulo.
  auto pick = [&](std::initializer_list<std::string_view> xs) {
    return std::string(xs.begin()[rng() % xs.size()]);
  };
  // True in about pct of 100 draws.
  auto chance = [&](unsigned pct) { return rng() % 100 < pct; };
  auto space = [&] {
    // Mostly plain spacing. The rest mixes line breaks, a no-break space and comments, with the
    // line comments ending in a newline so that they don't swallow what follows.
    if (chance(75)) return pick({"", " ", " "});
    return pick({"\n", "\t", "\r\n ", "  # note\n", "\xC2\xA0", "// c\n", "### b ###"});
  };
  auto key = [&] {
    // The usual keys are bare or quoted names. The rare ones add escapes, non-ASCII letters, a
    // number, an empty string and text that is no key at all.
    if (chance(85)) return pick({"id", "'id'", "name", "\"name\"", "_x", "a1", "'b c'"});
    return pick({"'a\\n'", "1", "'\xC3\xA9'", "n\xC3\xA9", "'it''s'", "\"it's\"", "[", "''"});
  };
  auto value = [&] {
    // Usually $1 to $12. The odd values include numbers too large for the uint32_t that
    // ParamObjects stores, such as $99999999999, parameters that go on as a chain or a name, and
    // values that aren't parameters.
    if (chance(93)) return "$" + std::to_string(1 + rng() % 12);
    return pick({"$0", "$01", "$1234567890", "$99999999999", "$1.x()", "$1_0", "$", "5", "'t'",
                 "null", "{a: $1}", "[$1]", "$1x", "$1\xD9\xA3"});
  };
  for (int round = 0; round < 3000; ++round) {
    std::string list = "[" + space();
    // Zero to four values, so the empty list is covered as well.
    const int n = int(rng() % 5);
    const int keys = 1 + int(rng() % 3);
    for (int r = 0; r < n; ++r) {
      if (r) list += "," + space();
      if (chance(4)) {
        // A few values aren't objects of parameters: {$1} is an array, and {} has no keys.
        list += pick({"[$1, $2]", "{}", "5", "{$1}"});
        continue;
      }
      std::string o = "{" + space();
      // Most objects use the key count drawn for the whole list, so that many lists have one
      // shared key list; the others draw their own.
      const int k = chance(90) ? keys : 1 + int(rng() % 3);
      for (int j = 0; j < k; ++j) {
        if (j) o += "," + space();
        // The usual key depends only on its place and takes one of three spellings: bare,
        // single-quoted or double-quoted. The colon is left out in about 2 of 100 cases to cause
        // errors in mid-object.
        o += (chance(95) ? std::string(j == 0   ? "id"
                                       : j == 1 ? "'name'"
                                                : "\"x y\"")
                         : key()) +
             space() + (chance(98) ? ":" : "") + space() + value() + space();
      }
      if (chance(10)) o += "," + space();
      // Now and then the closing brace is missing, which makes the list malformed.
      list += o + (chance(98) ? "}" : "");
    }
    if (chance(10)) list += "," + space();
    list += "]";
    // Other endings add further steps, one of them on a new line, or leave stray text. They show
    // whether reading goes on from the right place after the list.
    const std::string tail = chance(85) ? ")" : pick({").get()", ").x(", ")]", ") y", ")\n.z(1)"});
    // With .f() after it, the argument is no longer just a list.
    const std::string chain = chance(5) ? ".f()" : "";
    const std::string lazy = "from('n').insert_many(" + list + chain + tail;
    // insert_manx has as many letters as insert_many, so positions in the two scripts match
    // exactly.
    const std::string tree = "from('n').insert_manx(" + list + chain + tail;
    SCOPED_TRACE(lazy);
    auto a = Parse(lazy);
    auto b = Parse(tree);
    ASSERT_EQ(a.ok(), b.ok());
    if (!a.ok()) {
      std::string want = b.error().Message();
      // Index 10 is the last letter of the step name; changing x to y there is the one difference
      // allowed between the two messages.
      if (auto at = want.find("insert_manx"); at != std::string::npos) want[at + 10] = 'y';
      ASSERT_EQ(a.error().Message(), want);
      continue;
    }
    ASSERT_EQ(a->size(), 1u);
    const Statement &x = (*a)[0], &y = (*b)[0];
    ASSERT_EQ(x.steps.size(), y.steps.size());
    // Starts at 1 because the first step's name differs on purpose. Equal positions show that
    // lines and columns were counted correctly across the list.
    for (size_t i = 1; i < x.steps.size(); ++i) {
      ASSERT_EQ(x.steps[i].name, y.steps[i].name);
      ASSERT_EQ(x.steps[i].pos, y.steps[i].pos);
    }
    const Value& want = y.steps[0].args[0];
    // If no lazy list was kept, the argument itself must be the complete node that the tree parse
    // gives.
    if (!x.steps[0].list) {
      ASSERT_TRUE(SameNode(x.steps[0].args[0], want));
      continue;
    }
    const LazyList& got = *x.steps[0].list;
    std::vector<Value> values;
    // The list holds offsets into its own statement's source, so the values have to be read back
    // from x.source.
    ASSERT_TRUE(ForEachValue(x.source, got, [&](Value& v) {
                  values.push_back(std::move(v));
                  return tavik::base::Status();
                }).ok());
    ASSERT_EQ(values.size(), want.elems.size());
    ASSERT_EQ(got.kinds.size(), want.elems.size());
    // Worked out afresh from the values read back: at least one value, each an object with the
    // first one's keys in the same order, and nothing but parameters inside.
    bool params_only = !values.empty();
    for (size_t i = 0; i < values.size(); ++i) {
      ASSERT_TRUE(SameNode(values[i], want.elems[i])) << "value " << i;
      ASSERT_EQ(got.kinds[i], want.elems[i].kind);
      params_only = params_only && values[i].Is(Kind::kObject) && values[i].keys == values[0].keys;
      for (const Value& e : values[i].elems) params_only = params_only && e.Is(Kind::kParam);
    }
    // Missing parameter numbers are accepted whatever the values are; when they are present, the
    // list must qualify and the numbers must match.
    if (!got.param_objects) continue;
    ASSERT_TRUE(params_only);
    const auto& po = *got.param_objects;
    ASSERT_EQ(po.keys, values[0].keys);
    ASSERT_EQ(po.params.size(), values.size() * po.keys.size());
    uint32_t max = 0;
    for (size_t i = 0; i < values.size(); ++i) {
      for (size_t k = 0; k < po.keys.size(); ++k) {
        // Numbers lie object by object: with two keys, object 1 starts at index 1 * 2 + 0 = 2.
        ASSERT_EQ(int64_t(po.params[i * po.keys.size() + k]), values[i].elems[k].i);
        max = std::max(max, po.params[i * po.keys.size() + k]);
      }
    }
    // The stored maximum has to be the largest number actually used, not merely an upper bound.
    ASSERT_EQ(po.max_param, max);
  }
}

TEST(Errorf, FormatsWithPosition) {
  auto e = Errorf(Pos{3, 7}, "unknown step .%s()", "x");
  EXPECT_EQ(e.Message(), "line 3, col 7: unknown step .x()");
  // A null pointer selects the pointer overload and gets the general word.
  EXPECT_EQ(Describe(nullptr), "value");
}

}  // namespace
}  // namespace kovra::kovql

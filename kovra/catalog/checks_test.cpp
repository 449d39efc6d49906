/*
 * Checks the compilers for field options from source text to final result. Snippets go through the
 * real parser, and the outcome, whether a record's display text or an error message, is compared
 * as one string, so the tables pin wording and column numbers as well as acceptance. A separate
 * test has several threads compile regex checks at once, and the last one calls DecimalFits
 * directly. A change to an error text or to the order of validation will show up as a failing row.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kovra/catalog/checks.h"
#include "kovra/kovql/parser.h"

namespace kovra::catalog {
namespace {

namespace base = tavik::base;

// The one argument of x(...); the value starts at column 3.
kovql::Value ValueOf(std::string_view src) {
  // The wrapper takes up two columns, which is why errors about the whole value say col 3. Add 3
  // to a zero-based offset in the snippet to get the expected column. The snippet must hold at
  // least one argument, because the first element is taken without a size test.
  auto r = kovql::Parse("x(" + std::string(src) + ")");
  EXPECT_TRUE(r.ok()) << src;
  // A failed parse is recorded by the expectation above, and an empty value is returned so that
  // the result is not dereferenced and the test can go on.
  return r.ok() ? std::move((*r)[0].head.elems[0]) : kovql::Value{};
}

// Fields start out nullable, so a null default is accepted unless a row turns that off. A
// max_length of 0 is what rows use when length plays no part in the expected result.
Field MakeField(std::string type, int64_t max_length = 0) {
  Field f;
  f.id = 1;
  f.name = "f";
  f.type = std::move(type);
  f.max_length = max_length;
  f.nullable = true;
  return f;
}

// Folds success and failure into one string, so a table row needs a single expected column for
// both.
std::string Checks(const Field& f, std::string_view src) {
  base::Result<std::vector<Check>> r = CompileChecks(f, ValueOf(src));
  if (!r.ok()) return r.error().Message();
  std::string out;
  for (const Check& c : *r) out += (out.empty() ? "" : "; ") + c.String();
  // An empty list is a success without checks; the marker keeps it from looking like a blank
  // message in the table.
  return out.empty() ? "(none)" : out;
}

TEST(Checks, Table) {
  struct Case {
    std::string type;
    int64_t max_length;
    std::string check;
    std::string want;
  };
  // Some rows pin the order of validation, not just the outcome. In {min: 1, maks: 2} the bad key
  // sits at offset 9, hence col 12. In {maks: 'x'} the value is at fault first, at offset 7, hence
  // col 10. The row with min and max both 5 fixes equal bounds as valid.
  const Case cases[] = {
      {"int32", 0, "{min: 1}", "min 1"},
      {"int32", 0, "{min: 5, max: 5}", "min 5, max 5"},
      {"int32", 0, "[]", "(none)"},
      {"int32", 0, "{}", "line 1, col 3: range check needs min and/or max"},
      {"int32", 0, "{min: 6, max: 5}", "line 1, col 3: min is greater than max"},
      {"int32", 0, "{min: 1, maks: 2}", "line 1, col 12: unknown range option 'maks' (min, max)"},
      {"int32", 0, "{maks: 'x'}", "line 1, col 10: int32 value must be a whole number"},
      {"int8", 0, "{max: 200}", "line 1, col 9: 200 does not fit int8 (-128..127)"},
      {"uint64", 0, "{min: -1}", "line 1, col 9: -1 does not fit uint64 (0..9223372036854775807)"},
      {"float64", 0, "{min: 1_0.5, max: 1e3}", "min 10.5, max 1e3"},
      {"date", 0, "{min: '2026-01-01', max: '2025-12-31'}", "line 1, col 3: min is greater than max"},
      {"time", 0, "{min: '9:00', max: '17:30'}", "min 9:00, max 17:30"},
      {"date", 0, "{min: 20260101}",
       "line 1, col 9: date value must be a quoted ISO 8601 string, e.g. '2026-01-01'"},
      {"string", 10, "{min: 1}",
       "line 1, col 3: {min, max} applies to numbers and dates; for text use max_length or regex"},
      {"string", 10, "[regex('^a'), regex('^b')]", "line 1, col 17: check 'regex' given twice"},
      {"string", 10, "regex('^[a-z]+$')", "regex ^[a-z]+$"},
      {"text", 0, "regex('(?=x)')",
       "line 1, col 9: invalid regex (RE2 syntax; lookahead and backreferences are not supported): "
       "invalid perl operator: (?="},
      {"int32", 0, "regex('x')", "line 1, col 3: regex applies to string and text"},
      {"string", 10, "regex()", "line 1, col 3: regex('pattern') takes one string"},
      {"string", 10, "regex(1)", "line 1, col 9: regex pattern must be a string"},
      {"int8", 0, "enum({0: 'passive', 1: 'active'})", "enum 0=passive, 1=active"},
      {"uint8", 0, "enum({300: 'x'})", "line 1, col 9: enum value 300 does not fit uint8"},
      {"int8", 0, "enum({0: 1})", "line 1, col 12: enum label must be a string"},
      {"string", 3, "enum({abcd: 'x'})", "line 1, col 9: enum value: f: 4 characters, max_length is 3"},
      {"bool", 0, "enum({a: 'x'})", "line 1, col 3: enum applies to integer and string fields"},
      {"int8", 0, "enum({})", "line 1, col 8: enum takes a non-empty {value: 'label'} object"},
      {"int8", 0, "enum(1, 2)", "line 1, col 3: enum({0: 'male', 1: 'female'}) takes one object"},
      {"string", 128, "password_hash()", "password_hash argon2id"},
      {"text", 0, "password_hash({pepper: 'env:APP_PEPPER'})",
       "password_hash argon2id, pepper env:APP_PEPPER"},
      {"string", 128, "password_hash({algorithms: [argon2id, 'argon2id']})",
       "password_hash argon2id"},
      {"string", 100, "password_hash()",
       "line 1, col 3: password_hash stores an argon2id hash (~100 characters); set max_length to "
       "at least 128"},
      {"int64", 0, "password_hash()", "line 1, col 3: password_hash needs a string or text field"},
      {"text", 0, "password_hash({algorithm: bcrypt})",
       "line 1, col 3: password algorithm 'bcrypt' is not supported; Kovra hashes passwords with "
       "argon2id"},
      {"text", 0, "password_hash({pepper: 'PEPPER'})",
       "line 1, col 26: pepper takes 'env:NAME' (the value stays in the environment, not in the "
       "database)"},
      {"text", 0, "password_hash({salt: 1})", "line 1, col 18: unknown password_hash option 'salt'"},
      {"text", 0, "password_hash({}, {})",
       "line 1, col 3: password_hash takes at most one {algorithm: 'argon2id', pepper: "
       "'env:NAME'} object"},
      {"text", 0, "password_hash([])", "line 1, col 17: password_hash takes {algorithm: 'argon2id'}"},
      {"text", 0, "bcrypt",
       "line 1, col 3: write check: password_hash() to store passwords as argon2id hashes"},
      {"text", 0, "length(3)",
       "line 1, col 3: unknown check length(...) (regex, enum, password_hash, or {min, max})"},
      {"text", 0, "'x'",
       "line 1, col 3: check must be regex('...'), enum({...}), password_hash() or {min: ..., max: "
       "...}"},
  };
  // EXPECT lets the loop go on after a mismatch, so one run shows the failing rows together; the
  // streamed type and snippet tell which row it was.
  for (const Case& c : cases) {
    EXPECT_EQ(Checks(MakeField(c.type, c.max_length), c.check), c.want) << c.type << " " << c.check;
  }
  // The table has no column for primary keys, so this case stands alone. It uses text because a
  // string field with max_length 0 would fail the length test first and hide the error wanted
  // here.
  Field pk = MakeField("text");
  pk.primary_key = true;
  EXPECT_EQ(Checks(pk, "password_hash()"),
            "line 1, col 3: a password hash cannot be a primary key");
}

// Rows follow the order the compiler expects: set up the field, compile its checks, then compile
// the default against them.
TEST(Defaults, Table) {
  struct Case {
    std::string type;
    std::string setup;  // n: not nullable, a: autoincrement, d: decimal(5,2), l16: max_length 16
    std::string check;  // compiled first, when given
    std::string value;
    std::string want;  // the default's display text, or the error
  };
  // The last row accepts 9 despite {max: 5}, which pins that ranges are not applied to defaults.
  // The decimal row -001.50 shows that zeros survive in the stored text although leading ones are
  // not counted, and 'a1b' shows that an unanchored regex may match in the middle.
  const Case cases[] = {
      {"date", "", "", "now()", "now()"},
      {"int64", "", "", "now()", "line 1, col 3: now() is a default for date and time fields"},
      {"date", "", "", "now(1)", "line 1, col 3: now() takes no arguments"},
      {"guid", "", "", "guid()", "guid()"},
      {"string", "l16", "", "guid()", "line 1, col 3: guid() needs type guid or string with max_length >= 32"},
      {"string", "", "", "uuid()", "line 1, col 3: unknown default function uuid() (now, guid)"},
      {"int32", "", "", "null", "null"},
      {"int32", "n", "", "null", "line 1, col 3: default null needs nullable: true"},
      {"int64", "a", "", "0", "line 1, col 3: an autoincrement field cannot have a default"},
      {"int8", "", "", "200", "line 1, col 3: 200 does not fit int8 (-128..127)"},
      {"int32", "", "", "1_000", "1000"},
      {"int32", "", "", "1.5", "line 1, col 3: int32 value must be a whole number"},
      {"decimal", "d", "", "12.345", "line 1, col 3: 12.345 does not fit decimal(5, 2)"},
      {"decimal", "d", "", "123.45", "123.45"},
      {"decimal", "d", "", "-001.50", "-001.50"},
      {"decimal", "d", "", "1234.5", "line 1, col 3: 1234.5 does not fit decimal(5, 2)"},
      {"decimal", "d", "", "1e2", "line 1, col 3: 1e2 does not fit decimal(5, 2)"},
      {"float32", "", "", "'1'", "line 1, col 3: float32 value must be a number"},
      {"bool", "", "", "1", "line 1, col 3: bool value must be true or false"},
      {"bool", "", "", "false", "false"},
      {"string", "l16", "", "x", "line 1, col 3: string value must be a quoted string"},
      {"date", "", "", "'01.01.2026'",
       "line 1, col 3: '01.01.2026' is not a valid date (ISO 8601, e.g. 2006-01-02)"},
      {"datetime", "", "", "'2026-01-01 10:00:00'", "2026-01-01 10:00:00"},
      {"binary", "", "", "'x'", "line 1, col 3: binary fields cannot have this value"},
      {"string", "l16", "regex('^[0-9]+$')", "'x'",
       "line 1, col 3: default 'x' does not match the field's regex"},
      {"string", "l16", "regex('[0-9]')", "'a1b'", "a1b"},
      {"text", "", "password_hash()", "'x'", "line 1, col 3: a password field cannot have a default"},
      {"int8", "", "enum({0: 'a', 1: 'b'})", "2", "line 1, col 3: default 2 is not one of the enum values"},
      {"int8", "", "enum({0: 'a', 1: 'b'})", "1", "1"},
      {"int8", "", "{max: 5}", "9", "9"},
  };
  for (const Case& c : cases) {
    Field f = MakeField(c.type, c.setup == "l16" ? 16 : 0);
    // The setup string is compared whole, so a row can ask for one change; joined letters such as
    // "na" would match none of these tests and leave the field as it was.
    if (c.setup == "n") f.nullable = false;
    if (c.setup == "a") f.autoincrement = true;
    // The comma joins both assignments into one statement, so the condition governs precision and
    // scale together.
    if (c.setup == "d") f.precision = 5, f.scale = 2;
    if (!c.check.empty()) {
      base::Result<std::vector<Check>> checks = CompileChecks(f, ValueOf(c.check));
      // ASSERT leaves the whole test here, skipping later rows, because the next line dereferences
      // the result and needs it to hold a value.
      ASSERT_TRUE(checks.ok()) << checks.error().Message();
      // Without this step CompileDefault would see no checks, and rows such as the enum default 2
      // would be accepted.
      f.checks = *checks;
    }
    base::Result<Default> d = CompileDefault(f, ValueOf(c.value));
    EXPECT_EQ(d.ok() ? d->String() : d.error().Message(), c.want) << c.type << " " << c.value;
  }
}

TEST(Checks, RegexCacheSharedByThreads) {
  // The compiled patterns are one process-wide cache: threads compiling the same and different
  // patterns at once all get working checks.
  const Field f = MakeField("string", 20);
  // The threads share the field f for reading and the counter for writing, which is why the
  // counter is atomic.
  std::vector<std::jthread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value, since the loop changes t while earlier threads are
    // still running.
    threads.emplace_back([&, t] {
      for (int n = 0; n < 200; ++n) {
        // A private copy takes the checks, so that no thread writes to the shared field.
        Field g = f;
        // The remainder gives seven patterns, ^a0 to ^a6. At the same n the four threads use four
        // different ones, and as they drift apart or n moves on they meet on the same ones.
        auto checks = CompileChecks(g, ValueOf("regex('^a" + std::to_string((n + t) % 7) + "')"));
        if (!checks.ok()) {
          ++failures;
          continue;
        }
        g.checks = *checks;
        const std::string ok = "'a" + std::to_string((n + t) % 7) + "x'";
        // Both directions are tested: for n = 0 and t = 3 the pattern is ^a3, so 'a3x' must be
        // accepted and 'b' refused. Both fit the max_length of 20, so length cannot be the cause
        // of a refusal.
        if (!CompileDefault(g, ValueOf(ok)).ok() || CompileDefault(g, ValueOf("'b'")).ok()) {
          ++failures;
        }
      }
    });
  }
  // Destroying a jthread joins it, so the count is final before it is read. The join must also
  // come before the scope ends, because failures is declared after threads and would be destroyed
  // first.
  threads.clear();
  EXPECT_EQ(failures.load(), 0);
}

TEST(DecimalFits, CountsDigits) {
  struct Case {
    std::string_view text;
    int64_t precision, scale;
    bool fits;
  };
  // The pairs sit at the limits. 12.340 fails with scale 2 because its trailing zero counts, while
  // -000123 fits three digits because sign and leading zeros do not. 1234 fails decimal(5, 2),
  // where two of the five digits are reserved for the fraction. 12. has an empty fraction and
  // fits.
  const Case cases[] = {
      {"123.45", 5, 2, true}, {"12.345", 5, 2, false}, {"12.340", 5, 2, false},
      {"0.5", 1, 1, true},    {"-000123", 3, 0, true}, {"1234", 5, 2, false},
      {"1e2", 9, 0, false},   {"12.", 2, 0, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecimalFits(c.text, c.precision, c.scale), c.fits) << c.text;
  }
}

}  // namespace
}  // namespace kovra::catalog

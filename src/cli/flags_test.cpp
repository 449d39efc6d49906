/*
 * Checks the command-line flag parser from the outside, by feeding it argument lists and comparing
 * flag values, leftover arguments, error messages and printed usage with literal expectations.
 * Most tests go through a table whose cases each get a newly built set, because a set keeps its
 * values from one pass to the next. One group runs single passes, which end at the first non-flag
 * argument; another runs the repeated passes that let flags stand around positional arguments. The
 * integer and boolean readers are also tested directly, without a set.
 */
#include "cli/flags.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "base/format.h"

namespace tavik::cli {
namespace {

using ::testing::ElementsAreArray;
using Args = std::vector<std::string>;

// A set shaped like the logs command's plus a text flag.
struct Fixture {
  // Declared before `set`, which keeps a reference to it; members are built in this order, and the
  // flag definitions below in turn need a finished `set`.
  std::ostringstream err;
  FlagSet set{"logs", err};
  const int64_t* lines = set.Int("lines", 50, "gosterilecek son satir sayisi");
  const bool* follow = set.Bool("follow", false, "yeni satirlari beklemeye devam et");
  const std::string* dir = set.String("dir", "", "uygulama dizini");
};

// Exact text, compared byte for byte. Entries come in name order (dir, follow, lines), not in the
// order the fixture defines them. Boolean flags carry no type word, and only -lines shows a
// default, since "" and false are zero values.
constexpr std::string_view kUsage =
    "Usage of logs:\n"
    "  -dir string\n    \tuygulama dizini\n"
    "  -follow\n    \tyeni satirlari beklemeye devam et\n"
    "  -lines int\n    \tgosterilecek son satir sayisi (default 50)\n";

// Covers a single pass, so a flag behind a positional argument stays unread: {"x", "-lines", "3"}
// leaves lines at 50 and all three arguments in Args().
TEST(FlagSet, AcceptedForms) {
  struct Case {
    Args args;
    int64_t lines;
    bool follow;
    std::string dir;
    Args rest;
  };
  // A boolean flag takes a value only through "=", so in "-follow x" the x is left over. A lone
  // "-" counts as a non-flag argument and stays in the rest, while "--" is dropped. Only the first
  // "=" splits, hence "-dir=a=b" gives "a=b".
  const Case cases[] = {
      {{}, 50, false, "", {}},
      {{"-lines", "5"}, 5, false, "", {}},
      {{"--lines", "5"}, 5, false, "", {}},
      {{"--lines=7", "x"}, 7, false, "", {"x"}},
      {{"-follow", "x"}, 50, true, "", {"x"}},
      {{"--follow=false"}, 50, false, "", {}},
      {{"-follow=T", "-follow=0", "-follow=True"}, 50, true, "", {}},
      {{"-dir", "-lines"}, 50, false, "-lines", {}},  // the next argument, whatever it is
      {{"-dir="}, 50, false, "", {}},
      {{"-dir=a=b"}, 50, false, "a=b", {}},
      {{"-lines", "1", "-lines", "2"}, 2, false, "", {}},  // later wins
      {{"-", "-lines", "3"}, 50, false, "", {"-", "-lines", "3"}},
      {{"--", "-lines", "3"}, 50, false, "", {"-lines", "3"}},
      {{"x", "-lines", "3"}, 50, false, "", {"x", "-lines", "3"}},
  };
  for (const Case& c : cases) {
    Fixture f;
    const base::Status s = f.set.Parse(c.args);
    ASSERT_TRUE(s.ok()) << ::testing::PrintToString(c.args) << ": " << s.error().Message();
    EXPECT_EQ(*f.lines, c.lines) << ::testing::PrintToString(c.args);
    EXPECT_EQ(*f.follow, c.follow) << ::testing::PrintToString(c.args);
    EXPECT_EQ(*f.dir, c.dir) << ::testing::PrintToString(c.args);
    EXPECT_EQ(f.set.Args(), c.rest) << ::testing::PrintToString(c.args);
    // A successful pass must write nothing to the error writer.
    EXPECT_EQ(f.err.str(), "");
  }
}

// The returned error and the printed first line must be the same text. Messages name a flag with
// one dash even when it was typed with two, and without its "=value" part: "-nope=1" is reported
// as -nope.
TEST(FlagSet, FailuresPrintMessageThenUsage) {
  struct Case {
    Args args;
    std::string message;
  };
  const Case cases[] = {
      {{"---lines"}, "bad flag syntax: ---lines"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-follow=yes"}, "invalid boolean value \"yes\" for -follow: parse error"},
      {{"-follow="}, "invalid boolean value \"\" for -follow: parse error"},
      {{"--lines"}, "flag needs an argument: -lines"},
      {{"-dir"}, "flag needs an argument: -dir"},
      {{"-lines", "abc"}, "invalid value \"abc\" for flag -lines: parse error"},
      {{"-lines=9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -lines: value out of range"},
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-nope=1"}, "flag provided but not defined: -nope"},
  };
  for (const Case& c : cases) {
    Fixture f;
    const base::Status s = f.set.Parse(c.args);
    ASSERT_FALSE(s.ok()) << ::testing::PrintToString(c.args);
    EXPECT_EQ(s.error().Message(), c.message);
    // Callers treat the help result as success, so a real failure must not be taken for it.
    EXPECT_FALSE(IsHelp(s.error()));
    EXPECT_EQ(f.err.str(), c.message + "\n" + std::string(kUsage));
  }
}

// Asking for help prints the usage alone, with no message line before it. Both dash forms work,
// and a value as in "-help=1" makes no difference.
TEST(FlagSet, HelpPrintsUsageAndGivesHelpResult) {
  for (const Args& args : {Args{"-h"}, Args{"--help"}, Args{"-help=1"}, Args{"x", "-h"}}) {
    Fixture f;
    const base::Status s = f.set.Parse(args);
    if (args[0] == "x") {  // after a positional argument the pass has ended
      EXPECT_TRUE(s.ok());
      continue;
    }
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(IsHelp(s.error()));
    EXPECT_EQ(f.err.str(), kUsage);
  }
  // A wrapped help result is still recognised; another error is not.
  EXPECT_TRUE(IsHelp(base::Errorf("x: %w", HelpError())));
  // Same text as the help result but without the HelpRequested detail: recognition goes by the
  // detail, not the message.
  EXPECT_FALSE(IsHelp(base::Error("flag: help requested")));
  EXPECT_FALSE(IsHelp(base::Error()));
}

// A set that defines its own "h" takes precedence over the built-in help, so the pass succeeds and
// sets the value.
TEST(FlagSet, DefinedHFlagIsAnOrdinaryFlag) {
  std::ostringstream err;
  FlagSet set("x", err);
  const bool* h = set.Bool("h", false, "kisa");
  ASSERT_TRUE(set.Parse(Args{"-h"}).ok());
  EXPECT_TRUE(*h);
}

// A default of 0 is left out of the entry, while true and "production" are shown, the text without
// quotes.
TEST(FlagSet, UsageShowsNonZeroDefaultsOnly) {
  std::ostringstream err;
  FlagSet set("serve", err);
  set.Bool("watch", true, "izle");
  set.Int("port", 0, "port");
  set.String("env", "production", "kip");
  EXPECT_EQ(set.Usage(),
            "Usage of serve:\n"
            "  -env string\n    \tkip (default production)\n"
            "  -port int\n    \tport\n"
            "  -watch\n    \tizle (default true)\n");
  // Without flags the usage is just its heading line.
  FlagSet empty("status", err);
  EXPECT_EQ(empty.Usage(), "Usage of status:\n");
}

TEST(ParseIntLiteral, Table) {
  struct Case {
    std::string_view text;
    int64_t value;
    std::string_view error;  // empty when it parses
  };
  // A leading 0 selects octal, so "017" is 15 and "08" fails on its digit. An underscore may
  // follow the prefix ("0x_1f") but may not lead, trail or double. The magnitude
  // 9223372036854775808 fits only with a minus sign, where it is INT64_MIN; without one it is out
  // of range.
  const Case cases[] = {
      {"0", 0, ""},
      {"42", 42, ""},
      {"+42", 42, ""},
      {"-42", -42, ""},
      {"0x1F", 31, ""},
      {"0X1f", 31, ""},
      {"0o17", 15, ""},
      {"017", 15, ""},
      {"0b101", 5, ""},
      {"-0b101", -5, ""},
      {"1_000_000", 1000000, ""},
      {"0x_1f", 31, ""},
      {"0_7", 7, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"9223372036854775808", 0, "value out of range"},
      {"-9223372036854775809", 0, "value out of range"},
      {"0xFFFFFFFFFFFFFFFFF", 0, "value out of range"},
      {"", 0, "parse error"},
      {"+", 0, "parse error"},
      {"--1", 0, "parse error"},
      {"08", 0, "parse error"},
      {"0b2", 0, "parse error"},
      {"0x", 0, "parse error"},
      {"0x_", 0, "parse error"},
      {"1__0", 0, "parse error"},
      {"_1", 0, "parse error"},
      {"1_", 0, "parse error"},
      {"1.5", 0, "parse error"},
      {" 1", 0, "parse error"},
      {"1e3", 0, "parse error"},
  };
  for (const Case& c : cases) {
    const base::Result<int64_t> r = ParseIntLiteral(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().Message();
      EXPECT_EQ(*r, c.value) << c.text;
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      // The two error texts are told apart here because flag messages end with them.
      EXPECT_EQ(r.error().Message(), c.error) << c.text;
    }
  }
}

TEST(ParseBoolText, Table) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(*ParseBoolText(t));
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_FALSE(*ParseBoolText(f));
  // Spellings are matched exactly: mixed case such as "tRUE" and surrounding spaces are refused.
  for (const char* bad : {"", "yes", "tRUE", "2", " true"}) EXPECT_FALSE(ParseBoolText(bad).ok());
}

TEST(ParseArgs, FlagsAroundPositionalArguments) {
  struct Case {
    Args args;
    Args positional;
    int64_t lines;
    bool follow;
  };
  const Case cases[] = {
      {{"42", "--lines", "5"}, {"42"}, 5, false},
      {{"--lines", "5", "42"}, {"42"}, 5, false},
      {{"a", "-follow", "b", "-lines=1", "c"}, {"a", "b", "c"}, 1, true},
      {{"--", "-follow", "-lines", "2"}, {"-follow"}, 2, false},  // "--" protects one argument
      {{"-", "x"}, {"-", "x"}, 50, false},
      {{}, {}, 50, false},
  };
  for (const Case& c : cases) {
    Fixture f;
    const auto r = ParseArgs(f.set, c.args);
    ASSERT_TRUE(r.ok()) << ::testing::PrintToString(c.args) << ": " << r.error().Message();
    EXPECT_THAT(*r, ElementsAreArray(c.positional)) << ::testing::PrintToString(c.args);
    EXPECT_EQ(*f.lines, c.lines);
    EXPECT_EQ(*f.follow, c.follow);
  }
}

// An error from a later pass fails the whole call, even though "42" was already accepted as
// positional.
TEST(ParseArgs, FailureAfterPositional) {
  Fixture f;
  const auto r = ParseArgs(f.set, Args{"42", "--lines"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "flag needs an argument: -lines");

  // A second fixture, because the first one's error stream already holds the failure message and
  // its usage.
  Fixture g;
  const auto h = ParseArgs(g.set, Args{"42", "-help"});
  ASSERT_FALSE(h.ok());
  EXPECT_TRUE(IsHelp(h.error()));
  EXPECT_EQ(g.err.str(), kUsage);
}

}  // namespace
}  // namespace tavik::cli

/*
 * Parses command-line flags with bool, integer or text values and builds their usage text.
 * Declaring a flag returns a pointer to its value inside the set, so callers declare first, then
 * parse, then read through the pointers. Parse takes words off the front of rest_ through ParseOne
 * until one is not a flag, and ParseArgs repeats Parse so that flags and positional words can mix.
 * A bad flag is written out with the usage before its error is returned, while a help request
 * prints the usage alone and returns an error that IsHelp recognises.
 */
#include "cli/flags.h"

#include <limits>
#include <memory>
#include <utility>

#include "base/format.h"

namespace tavik::cli {

using base::Error;
using base::Errorf;
using base::Result;
using base::Status;

Error HelpError() { return Error("flag: help requested", std::make_shared<const HelpRequested>()); }

bool IsHelp(const Error& err) { return err.As<HelpRequested>() != nullptr; }

namespace {

Error ParseErr() { return Error("parse error"); }
Error RangeErr() { return Error("value out of range"); }

// Setting bit 0x20 turns 'X' into 'x' and leaves digits alone; the result is meaningful for
// letters, so callers compare it with letters.
char Lower(char c) { return static_cast<char>(c | 0x20); }

// Underscores may only separate digits, or follow a base prefix; never lead, trail or double.
bool UnderscoreOK(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, so "0x_1" passes, while "1__2" fails at its second underscore
    // and "1_" at the final return.
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// The unsigned part of an integer literal (no sign).
Result<uint64_t> ParseUnsignedLiteral(std::string_view s) {
  if (s.empty()) return ParseErr();
  const std::string_view whole = s;
  uint64_t base = 10;
  // A leading zero means octal: "0755" is 493. "0" leaves no digits and gives 0, while a bare "0x"
  // lands in the octal branch and fails on the 'x'.
  if (s[0] == '0') {
    if (s.size() >= 3 && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
      base = Lower(s[1]) == 'b' ? 2 : Lower(s[1]) == 'o' ? 8 : 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // The smallest n whose product with the base overflows. For base 10 it is 1844674407370955162,
  // and ten times that is just past the maximum.
  const uint64_t cutoff = kMax / base + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (const char c : s) {
    uint64_t d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<uint64_t>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<uint64_t>(Lower(c) - 'a' + 10);
    } else {
      return ParseErr();
    }
    if (d >= base) return ParseErr();
    if (n >= cutoff) return RangeErr();
    n *= base;
    const uint64_t next = n + d;
    // The product can fit and the added digit still wrap round, which shows as a smaller sum.
    if (next < n) return RangeErr();
    n = next;
  }
  if (underscores && !UnderscoreOK(whole)) return ParseErr();
  return n;
}

std::string ValueText(const std::variant<bool, int64_t, std::string>& v) {
  if (const bool* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
  if (const int64_t* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  return std::get<std::string>(v);
}

bool IsZero(const std::variant<bool, int64_t, std::string>& v) {
  if (const bool* b = std::get_if<bool>(&v)) return !*b;
  if (const int64_t* i = std::get_if<int64_t>(&v)) return *i == 0;
  return std::get<std::string>(v).empty();
}

}  // namespace

Result<int64_t> ParseIntLiteral(std::string_view text) {
  if (text.empty()) return ParseErr();
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  Result<uint64_t> u = ParseUnsignedLiteral(text);
  if (!u.ok()) return u.error();
  // The negative side reaches one further: -9223372036854775808 is accepted, its positive twin is
  // not. Negating while still unsigned avoids signed overflow at that value.
  constexpr uint64_t kCutoff = uint64_t{1} << 63;
  if (!negative && *u >= kCutoff) return RangeErr();
  if (negative && *u > kCutoff) return RangeErr();
  if (negative) return static_cast<int64_t>(0 - *u);
  return static_cast<int64_t>(*u);
}

Result<bool> ParseBoolText(std::string_view text) {
  for (const std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return true;
  }
  for (const std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return false;
  }
  return ParseErr();
}

FlagSet::FlagSet(std::string name, std::ostream& output)
    : name_(std::move(name)), output_(output) {}

const bool* FlagSet::Bool(std::string name, bool def, std::string help) {
  Flag& f = flags_[std::move(name)];
  f = Flag{def, def, std::move(help)};
  // The pointer leads into the set's own entry, so it must not outlive the set. Declaring the same
  // name again overwrites that entry.
  return &std::get<bool>(f.value);
}

const int64_t* FlagSet::Int(std::string name, int64_t def, std::string help) {
  Flag& f = flags_[std::move(name)];
  f = Flag{def, def, std::move(help)};
  return &std::get<int64_t>(f.value);
}

const std::string* FlagSet::String(std::string name, std::string def, std::string help) {
  Flag& f = flags_[std::move(name)];
  f = Flag{def, def, std::move(help)};
  return &std::get<std::string>(f.value);
}

std::string FlagSet::Usage() const {
  std::string out = base::Sprintf("Usage of %s:\n", name_);
  for (const auto& [name, flag] : flags_) {
    out += "  -" + name;
    if (std::holds_alternative<int64_t>(flag.def)) out += " int";
    if (std::holds_alternative<std::string>(flag.def)) out += " string";
    out += "\n    \t" + flag.help;
    // Reads the declared default and not the parsed value, so usage printed halfway through a
    // parse is unchanged. False, 0 and empty defaults are not shown.
    if (!IsZero(flag.def)) out += base::Sprintf(" (default %v)", ValueText(flag.def));
    out += "\n";
  }
  return out;
}

void FlagSet::PrintUsage() const { output_ << Usage(); }

Status FlagSet::Fail(Error err) const {
  output_ << err.Message() << "\n";
  PrintUsage();
  return err;
}

// Returns true after consuming a flag and false at the first word that is not one. A lone "-" is
// such a word and stays in rest_.
Result<bool> FlagSet::ParseOne() {
  if (rest_.empty()) return false;
  const std::string arg = rest_.front();
  if (arg.size() < 2 || arg[0] != '-') return false;
  size_t dashes = 1;
  if (arg[1] == '-') {
    dashes = 2;
    if (arg.size() == 2) {  // "--" ends the flags and is consumed
      rest_.erase(rest_.begin());
      return false;
    }
  }
  std::string name = arg.substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return Fail(Errorf("bad flag syntax: %s", arg)).error();
  }
  rest_.erase(rest_.begin());

  bool has_value = false;
  std::string value;
  if (const size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
    has_value = true;
  }

  const auto it = flags_.find(name);
  if (it == flags_.end()) {
    // Reached when the caller has not declared the name, so a declared `h` or `help` is handled as
    // an ordinary flag.
    if (name == "help" || name == "h") {
      PrintUsage();
      return HelpError();
    }
    return Fail(Errorf("flag provided but not defined: -%s", name)).error();
  }
  Flag& flag = it->second;

  if (bool* b = std::get_if<bool>(&flag.value)) {
    // A bool does not take the next word: in "--watch maybe", "maybe" stays behind as a positional
    // word.
    if (!has_value) {
      *b = true;
      return true;
    }
    Result<bool> parsed = ParseBoolText(value);
    if (!parsed.ok()) {
      return Fail(Errorf("invalid boolean value %q for -%s: %v", value, name, parsed.error()))
          .error();
    }
    *b = *parsed;
    return true;
  }

  // The next word is taken even if it starts with a dash, so "--port -3" gives -3.
  if (!has_value && !rest_.empty()) {
    value = rest_.front();
    rest_.erase(rest_.begin());
    has_value = true;
  }
  if (!has_value) return Fail(Errorf("flag needs an argument: -%s", name)).error();

  if (int64_t* i = std::get_if<int64_t>(&flag.value)) {
    Result<int64_t> parsed = ParseIntLiteral(value);
    if (!parsed.ok()) {
      return Fail(Errorf("invalid value %q for flag -%s: %v", value, name, parsed.error())).error();
    }
    *i = *parsed;
    return true;
  }
  std::get<std::string>(flag.value) = value;
  return true;
}

Status FlagSet::Parse(std::span<const std::string> args) {
  rest_.assign(args.begin(), args.end());
  for (;;) {
    Result<bool> more = ParseOne();
    if (!more.ok()) return more.error();
    if (!*more) return {};
  }
}

Result<std::vector<std::string>> ParseArgs(FlagSet& set, std::span<const std::string> args) {
  std::vector<std::string> positional;
  std::vector<std::string> pending(args.begin(), args.end());
  for (;;) {
    // Each pass stops at a positional word, which is moved out before the rest is parsed again.
    // With "a.tavik --port 8081", the first pass yields "a.tavik" and the second sets the port.
    // Values set in earlier passes stay, as Parse resets just rest_.
    if (Status s = set.Parse(pending); !s.ok()) return s.error();
    if (set.Args().empty()) return positional;
    positional.push_back(set.Args().front());
    pending.assign(set.Args().begin() + 1, set.Args().end());
  }
}

}  // namespace tavik::cli

#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace tavik::cli {

// Marks the error returned when "-h" or "-help" asked for a flag set's usage; the dispatcher
// treats that error as success.
struct HelpRequested : base::ErrorDetail {};

// The help result: message "flag: help requested" carrying HelpRequested.
base::Error HelpError();
// True when `err` is (or wraps) the help result.
bool IsHelp(const base::Error& err);

// The flags of one command: boolean, integer and text flags with defaults and help texts,
// parsed one pass at a time with the command-line convention shared by every command.
// Messages and the usage text go to the writer given at construction (the error writer).
class FlagSet {
 public:
  FlagSet(std::string name, std::ostream& output);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Define a flag; the returned pointer stays valid as long as the set and is updated by Parse.
  const bool* Bool(std::string name, bool def, std::string help);
  const int64_t* Int(std::string name, int64_t def, std::string help);
  const std::string* String(std::string name, std::string def, std::string help);

  // One pass over `args`: reads flags until the first non-flag argument or "--" (consumed).
  // On failure prints the message and the usage, and returns the message as the error;
  // "-h"/"-help" (when not defined) prints the usage and returns HelpError().
  base::Status Parse(std::span<const std::string> args);
  // The arguments left after the last Parse.
  const std::vector<std::string>& Args() const { return rest_; }

  const std::string& Name() const { return name_; }
  // "Usage of <name>:" and one entry per flag, in name order.
  std::string Usage() const;
  void PrintUsage() const;

 private:
  struct Flag {
    std::variant<bool, int64_t, std::string> value;
    std::variant<bool, int64_t, std::string> def;
    std::string help;
  };
  base::Status Fail(base::Error err) const;
  // Parses the flag at rest_[0]; false when the pass has ended.
  base::Result<bool> ParseOne();

  std::string name_;
  std::ostream& output_;
  std::map<std::string, Flag> flags_;  // node-based: value addresses stay put
  std::vector<std::string> rest_;
};

// Flags before, between and after positional arguments: runs a pass, takes the first remaining
// argument as positional, and runs again on the rest. "--" protects only the argument after it.
// Returns the positional arguments in order.
base::Result<std::vector<std::string>> ParseArgs(FlagSet& set, std::span<const std::string> args);

// Reads an integer literal as flag values are read: optional sign, base prefix (0x, 0o or a
// leading 0, 0b) and single underscores between digits. The error is "parse error" or
// "value out of range".
base::Result<int64_t> ParseIntLiteral(std::string_view text);
// Reads 1, t, T, TRUE, true, True, 0, f, F, FALSE, false, False; else "parse error".
base::Result<bool> ParseBoolText(std::string_view text);

}  // namespace tavik::cli

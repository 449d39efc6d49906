#pragma once

// The command lines of the kovra commands: flags (-c TEXT, --json, --name=value) anywhere
// among the positional arguments; "--" ends the flags.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "kovra/cli/commands.h"

namespace kovra::cli {

struct FlagSpec {
  std::string_view name;  // "-c", "--json"
  bool value;             // takes a value
};

struct Args {
  std::map<std::string, std::string, std::less<>> flags;  // a flag without value maps to ""
  std::vector<std::string> positional;

  bool Has(std::string_view flag) const { return flags.find(flag) != flags.end(); }
  std::string Get(std::string_view flag) const {
    auto it = flags.find(flag);
    return it == flags.end() ? "" : it->second;
  }
};

// Parses `args` against `specs`; an unknown flag or a missing value is an error that names it.
tavik::base::Result<Args> ParseArgs(std::span<const std::string> args,
                                    std::span<const FlagSpec> specs);

// Prints "kovra <command>: <message>" and the command's usage line to the error stream;
// returns 2.
int UsageError(const Io& io, std::string_view command, std::string_view message);

// Prints "kovra <command>: <message>" to the error stream; returns 1.
int Failed(const Io& io, std::string_view command, std::string_view message);

}  // namespace kovra::cli

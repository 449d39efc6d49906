#pragma once

#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tavik::cli {

// What every command gets: the two output streams of the program.
struct App {
  std::ostream& out;
  std::ostream& err;
};

// One row of the command table.
struct Command {
  std::string_view name;
  std::string_view args;     // synopsis
  std::string_view summary;  // one line
  base::Status (*run)(const App&, std::span<const std::string>);
};

// The command table, in the order of the usage list and of suggestions.
std::span<const Command> Commands();

// The command sharing the longest prefix (at least two bytes) with `word`, the first on a tie;
// "" when none.
std::string Closest(std::string_view word);

// Runs the command named by `args` (the arguments after the program name) and returns the
// exit status: 0 on success or when help was asked for, 1 otherwise.
int Run(std::span<const std::string> args, std::ostream& out, std::ostream& err);

}  // namespace tavik::cli

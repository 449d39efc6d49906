#pragma once

// Secrets for the tools (passwords, passphrases): from a file, the environment or a prompt on
// the terminal with echo off; never from the command line, where every user of the machine
// can read them (ps, /proc/<pid>/cmdline).

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kovra::tools {

using tavik::base::Error;
using tavik::base::Status;
template <class T>
using Outcome = tavik::base::Result<T>;

// Where one secret comes from, tried in this order: `file` (its first line), the environment
// variable `env`, then a prompt on the controlling terminal. `confirm` asks twice (a new
// secret) and fails when the two differ.
struct SecretSource {
  std::string file;
  std::string env;
  std::string prompt;  // e.g. "password for ann: "
  std::string flag;    // the flag that names `file`, for the message when nothing answers
  bool confirm = false;
};

// The secret, or an error naming the file, or saying that no terminal could be asked and
// which flag or variable to use instead.
Outcome<std::string> ReadSecret(const SecretSource& src);

// Reads one line from the controlling terminal with echo off; the prompt goes to the terminal.
Outcome<std::string> PromptHidden(std::string_view prompt);

// Wipes a secret's bytes before the string lets them go.
void Wipe(std::string& s);

}  // namespace kovra::tools

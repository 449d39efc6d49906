#pragma once

// The shell's engine, apart from the terminal: lines go in, results and messages come out.
// A line that starts with one of the shell's commands (create_user -n ann, describe books, ...)
// runs that command; any other text is query script, gathered over lines until a statement
// ends with ";" (or the input ends), then run as one script.

#include <ostream>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/tools/conn.h"
#include "kovra/tools/render.h"

namespace kovra::tools {

class Shell {
 public:
  Shell(Conn& conn, Format format, std::ostream& out, std::ostream& err)
      : conn_(conn), format_(format), out_(out), err_(err) {}

  enum class Step { kMore, kRan, kFailed, kQuit };
  // Takes one line of input (without its line end): kMore when it waits for the rest of a
  // statement, kRan or kFailed when something ran (errors are printed), kQuit on quit/exit.
  Step Line(std::string_view line);
  // Runs what the input left unfinished; kRan when there was nothing.
  Step Finish();
  // Whether a statement has begun and not ended.
  bool Pending() const { return !buffer_.empty(); }
  // Drops the statement begun and not ended (an interrupted line).
  void Discard() { buffer_.clear(); }
  // The stop of the scripts run from now on (an interrupt from the terminal requests it).
  void SetStop(std::stop_token stop) { stop_ = std::move(stop); }

  // Runs a whole input (a -c text, a file, stdin) line by line; stops at the first failure.
  // True when everything ran.
  bool RunAll(std::string_view text);

  // The shell's commands and what each does, for `help`.
  static std::string Help();

 private:
  Step Command(const std::vector<std::string>& words);
  Step Script(const std::string& text);
  Step Fail(const Error& err);
  void Print(const StatementResult& r);
  void PrintAll(const std::vector<StatementResult>& rs);

  Conn& conn_;
  Format format_;
  std::ostream& out_;
  std::ostream& err_;
  std::string buffer_;
  std::stop_token stop_;
};

// Whether a query text, read as the language reads it, ends with ";" outside texts and
// comments (a statement is complete).
bool EndsStatement(std::string_view text);

// The words of a command line: blanks separate, '...' and "..." quote.
Outcome<std::vector<std::string>> CommandWords(std::string_view line);

// The shell command that `line` starts with, or empty when it is query text (a word followed
// by "(" is a call of the language, never a command).
std::string CommandOf(std::string_view line);

}  // namespace kovra::tools

#pragma once
// The command table of the `kovra` program: one row per command, each command in a file of its
// own. Adding a command is one row here and one function.

#include <ostream>
#include <span>
#include <string>
#include <string_view>

namespace kovra::cli {

// What every command gets: the program's output streams.
struct Io {
  std::ostream& out;
  std::ostream& err;
};

// A command's function: the arguments after the command name; returns the exit status.
using CommandFn = int (*)(const Io& io, std::span<const std::string> args);

// One row of the command table.
struct Command {
  std::string_view name;
  std::string_view summary;  // one line, for `kovra help`
  std::string_view usage;    // the full text of `kovra help <name>`
  CommandFn run;
};

// The table, in the order `kovra help` lists it.
std::span<const Command> Commands();

// Runs the command named by args[0]; returns the exit status (2 for a usage error).
int Run(std::span<const std::string> args, const Io& io);

// The commands (one file each).
int RunHelp(const Io& io, std::span<const std::string> args);
int RunServe(const Io& io, std::span<const std::string> args);
int RunShell(const Io& io, std::span<const std::string> args);
int RunInfo(const Io& io, std::span<const std::string> args);
int RunBackup(const Io& io, std::span<const std::string> args);
int RunRestore(const Io& io, std::span<const std::string> args);
int RunVerify(const Io& io, std::span<const std::string> args);
int RunKeys(const Io& io, std::span<const std::string> args);
int RunCheck(const Io& io, std::span<const std::string> args);
int RunRecover(const Io& io, std::span<const std::string> args);

extern const std::string_view kServeUsage;
extern const std::string_view kShellUsage;
extern const std::string_view kInfoUsage;
extern const std::string_view kBackupUsage;
extern const std::string_view kRestoreUsage;
extern const std::string_view kVerifyUsage;
extern const std::string_view kKeysUsage;
extern const std::string_view kCheckUsage;
extern const std::string_view kRecoverUsage;

}  // namespace kovra::cli

/*
 * Maps the first argument of the program to a function through one static table and passes it the
 * remaining arguments, so a command sees its arguments without its own name. The help command
 * reads the same table, for the list as well as for the usage text of a single command, so a new
 * row appears in both without further work. Unknown words go to the error stream with status 2.
 */
#include "kovra/cli/commands.h"

#include <array>

namespace kovra::cli {

namespace {

constexpr std::string_view kHelpUsage = R"(usage: kovra help [command]

Lists the commands, or shows how to use one.
)";

}  // namespace

std::span<const Command> Commands() {
  // Static because the returned span only points at the table: an ordinary local array would be
  // gone by the time the caller read it.
  static const std::array table{
      Command{"help", "list the commands, or show how to use one", kHelpUsage, RunHelp},
      Command{"serve", "serve the databases of a data directory over the network", kServeUsage,
              RunServe},
      Command{"shell", "run queries and administer users and grants", kShellUsage, RunShell},
      Command{"info", "what a container holds and takes on disk", kInfoUsage, RunInfo},
      Command{"backup", "an encrypted backup of a container while it is in use", kBackupUsage,
              RunBackup},
      Command{"restore", "a backup made into a new container", kRestoreUsage, RunRestore},
      Command{"verify", "checks a backup file without restoring it", kVerifyUsage, RunVerify},
      Command{"keys", "an encrypted container's key: show it, a new passphrase, the keychain",
              kKeysUsage, RunKeys},
      Command{"check", "check every page, tree, index and count of a container", kCheckUsage,
              RunCheck},
      Command{"recover", "open a damaged container with what the damage left", kRecoverUsage,
              RunRecover},
  };
  return table;
}

int RunHelp(const Io& io, std::span<const std::string> args) {
  if (!args.empty()) {
    for (const Command& c : Commands()) {
      if (c.name == args[0]) {
        io.out << c.usage;
        return 0;
      }
    }
    io.err << "kovra help: no command " << args[0] << " (kovra help lists them)\n";
    return 2;
  }
  io.out << "usage: kovra <command> [arguments]\n\ncommands:\n";
  for (const Command& c : Commands()) {
    // Names fill a ten-column field: "help" gets 6 spaces, "recover" 3. The test before the
    // subtraction keeps the unsigned size from wrapping, and a name of ten or more characters
    // still gets one space.
    io.out << "  " << c.name << std::string(c.name.size() < 10 ? 10 - c.name.size() : 1, ' ')
           << c.summary << "\n";
  }
  io.out << "\nkovra help <command> shows how to use one.\n";
  return 0;
}

int Run(std::span<const std::string> args, const Io& io) {
  if (args.empty()) {
    // A bare call prints the list but counts as a usage error, so RunHelp's 0 is dropped for 2.
    RunHelp(io, {});
    return 2;
  }
  std::string_view word = args[0];
  // Turned into the command word before the lookup, so "kovra --help backup" prints the usage of
  // backup.
  if (word == "-h" || word == "--help") word = "help";
  for (const Command& c : Commands()) {
    if (c.name == word) return c.run(io, args.subspan(1));
  }
  io.err << "kovra: unknown command " << word << " (kovra help lists the commands)\n";
  return 2;
}

}  // namespace kovra::cli

// kovra shell: interactive with line editing and history, or a script from -c, a file or stdin.
#include <editline/readline.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "kovra/cli/args.h"
#include "kovra/cli/commands.h"
#include "kovra/kovra/db.h"
#include "kovra/tools/conn.h"
#include "kovra/tools/shell.h"

namespace kovra::cli {
namespace {

constexpr FlagSpec kFlags[] = {{"-c", true},
                               {"--json", false},
                               {"--csv", false},
                               {"-u", true},
                               {"--password-file", true},
                               {"--passphrase-file", true},
                               {"--create", false}};

// The history file under the engine's home, made owner-only; empty when there is no home.
std::string HistoryFile() {
  auto home = HomeDir();
  if (!home) return "";
  ::mkdir(home->c_str(), 0700);
  return *home + "/history";
}

int Interactive(const Io& io, tools::Shell& shell, const std::string& where) {
  io.out << "kovra shell on " << where << "; `help` lists the commands, `quit` leaves.\n";
  const std::string history = HistoryFile();
  using_history();
  if (!history.empty()) (void)read_history(history.c_str());
  stifle_history(2000);
  for (;;) {
    char* raw = readline(shell.Pending() ? "   ..> " : "kovra> ");
    if (raw == nullptr) {
      io.out << "\n";
      break;
    }
    std::string line(raw);
    std::free(raw);
    if (line.find_first_not_of(" \t") != std::string::npos) add_history(line.c_str());
    if (shell.Line(line) == tools::Shell::Step::kQuit) break;
  }
  shell.Finish();
  if (!history.empty()) {
    const mode_t old = ::umask(077);
    (void)write_history(history.c_str());
    ::umask(old);
  }
  return 0;
}

}  // namespace

const std::string_view kShellUsage =
     "usage: kovra shell [flags] <container | kovra://[user@]host[:port]/database> [script file]\n"
     "\n"
     "Without -c, a file or piped input, an interactive shell with line editing and history\n"
     "(in $KOVRA_HOME/history). Query text runs when a statement ends with ';'. Type `help` for\n"
     "the shell's own commands (create_user -n <name>, grant, describe, ...).\n"
     "With -c, a file or piped input, the text runs line by line and the first error ends the\n"
     "run with exit status 1.\n"
     "\n"
     "flags:\n"
     "  -c <text>                run this text and exit\n"
     "  --json                   results as JSON, one object per line\n"
     "  --csv                    results as CSV\n"
     "  --create                 make a new, plain container when nothing is at the path\n"
     "  -u <user>                log in as this user (on a container: its grants apply)\n"
     "  --password-file <file>   the login's password (else KOVRA_PASSWORD, else asked)\n"
     "  --passphrase-file <file> an encrypted container's passphrase (else KOVRA_PASSPHRASE,\n"
     "                           else asked)\n";

int RunShell(const Io& io, std::span<const std::string> argv) {
  auto args = ParseArgs(argv, kFlags);
  if (!args) return UsageError(io, "shell", args.error().Message());
  if (args->positional.empty() || args->positional.size() > 2) {
    return UsageError(io, "shell", "give a container or an address, and at most one script file");
  }
  if (args->Has("--json") && args->Has("--csv")) {
    return UsageError(io, "shell", "--json and --csv exclude each other");
  }
  if (args->Has("-c") && args->positional.size() == 2) {
    return UsageError(io, "shell", "give -c or a script file, not both");
  }
  tools::Reach reach;
  reach.target = args->positional[0];
  reach.user = args->Get("-u");
  reach.create = args->Has("--create");
  reach.password = {args->Get("--password-file"), "KOVRA_PASSWORD", "", "--password-file"};
  reach.passphrase = {args->Get("--passphrase-file"), "KOVRA_PASSPHRASE", "",
                      "--passphrase-file"};
  const tools::Format format = args->Has("--json")  ? tools::Format::kJSON
                               : args->Has("--csv") ? tools::Format::kCSV
                                                    : tools::Format::kTable;
  std::string script;
  bool scripted = true;
  if (args->Has("-c")) {
    script = args->Get("-c");
  } else if (args->positional.size() == 2) {
    std::ifstream in(args->positional[1], std::ios::binary);
    if (!in) return Failed(io, "shell", "cannot read " + args->positional[1]);
    std::stringstream ss;
    ss << in.rdbuf();
    script = ss.str();
  } else if (!::isatty(STDIN_FILENO)) {
    std::stringstream ss;
    ss << std::cin.rdbuf();
    script = ss.str();
  } else {
    scripted = false;
  }

  auto conn = tools::Connect(reach);
  if (!conn) return Failed(io, "shell", conn.error().Message());
  tools::Shell shell(**conn, format, io.out, io.err);
  if (!scripted) return Interactive(io, shell, (*conn)->Where());
  const bool ok = shell.RunAll(script);
  io.out.flush();
  return ok ? 0 : 1;
}

}  // namespace kovra::cli

// kovra shell: interactive with line editing and history, or a script from -c, a file or stdin.
#include <editline/readline.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <stop_token>
#include <thread>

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

// Ctrl-C on the terminal, as database shells take it: at the prompt it drops the line (and a
// statement begun on earlier lines) and prompts again; while a script runs it stops it, no
// further statement starting (a server's call ends at once); the shell goes on either way.
volatile std::sig_atomic_t g_interrupted = 0;
// Interrupts so far: a statement is stopped only by one that came after it began, however late
// the watcher wakes for it.
std::atomic<unsigned> g_interrupt_count{0};
static_assert(std::atomic<unsigned>::is_always_lock_free, "used in a signal handler");
int g_interrupt_fd = -1;

void OnInterrupt(int) {
  const int saved = errno;
  g_interrupted = 1;
  g_interrupt_count.fetch_add(1, std::memory_order_relaxed);
  const char wake = 1;
  (void)!::write(g_interrupt_fd, &wake, 1);
  errno = saved;
}

// Holds SIGINT while it lives; a watcher thread turns an interrupt into a stop request for the
// script that runs, since a signal handler may not request one itself.
class Interrupts {
 public:
  Interrupts() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) return;
    ::fcntl(fds_[1], F_SETFL, O_NONBLOCK);  // a burst of interrupts never blocks the handler
    g_interrupt_fd = fds_[1];
    struct sigaction sa{};
    sa.sa_handler = OnInterrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no restart: the line editor's read returns, and the prompt with it
    ::sigaction(SIGINT, &sa, &old_);
    watcher_ = std::jthread([this] {
      char b = 0;
      while (::read(fds_[0], &b, 1) == 1 && b != 0) {
        std::lock_guard lock(mu_);
        if (running_ && g_interrupt_count.load(std::memory_order_relaxed) != began_) {
          stop_.request_stop();
        }
      }
    });
  }
  ~Interrupts() {
    if (fds_[0] < 0) return;
    ::sigaction(SIGINT, &old_, nullptr);
    const char done = 0;
    (void)!::write(fds_[1], &done, 1);
    watcher_.join();
    g_interrupt_fd = -1;
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  Interrupts(const Interrupts&) = delete;
  Interrupts& operator=(const Interrupts&) = delete;

  // The stop of the script about to run.
  std::stop_token Running() {
    std::lock_guard lock(mu_);
    stop_ = std::stop_source();
    began_ = g_interrupt_count.load(std::memory_order_relaxed);
    running_ = true;
    return stop_.get_token();
  }
  void Ran() {
    std::lock_guard lock(mu_);
    running_ = false;
  }
  // Whether an interrupt came since the last call.
  static bool Take() {
    const bool came = g_interrupted != 0;
    g_interrupted = 0;
    return came;
  }

 private:
  int fds_[2] = {-1, -1};
  struct sigaction old_{};
  std::mutex mu_;
  std::stop_source stop_;
  bool running_ = false;
  unsigned began_ = 0;  // the interrupt count when the running statement began
  std::jthread watcher_;
};

// The line editor's key reader: an interrupt ends the line being edited, whatever the editor
// was doing when it came (the wait is in slices, so one that came just before it is seen too).
int ReadKey(FILE* in) {
  const int fd = ::fileno(in);
  for (;;) {
    if (g_interrupted != 0) return EOF;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, 100);
    if (ready < 0 && errno != EINTR) return EOF;
    if (ready <= 0) continue;
    unsigned char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n == 1) return c;
    if (n == 0 || errno != EINTR) return EOF;
  }
}

int Interactive(const Io& io, tools::Shell& shell, const std::string& where) {
  io.out << "kovra shell on " << where
         << "; `help` lists the commands, `quit` or Ctrl-D leaves, Ctrl-C stops a line or a "
            "running statement.\n";
  io.out.flush();
  // Set before the editor starts: it reads both once, when the first history or line call starts
  // it. The interrupt is ours (the editor's own handler would re-raise it past a key read it
  // then resumes, so a Ctrl-C typed at a fresh prompt was lost), and keys come through ReadKey.
  rl_catch_signals = 0;
  rl_getc_function = ReadKey;
  rl_initialize();
  const std::string history = HistoryFile();
  using_history();
  if (!history.empty()) (void)read_history(history.c_str());
  stifle_history(2000);
  Interrupts interrupts;
  for (;;) {
    char* raw = readline(shell.Pending() ? "   ..> " : "kovra> ");
    if (Interrupts::Take()) {
      // Ctrl-C at the prompt: the line and any statement begun are dropped.
      std::free(raw);
      shell.Discard();
      io.out << "^C\n";
      io.out.flush();
      continue;
    }
    if (raw == nullptr) {
      io.out << "\n";  // Ctrl-D: a statement left unfinished is not run
      break;
    }
    std::string line(raw);
    std::free(raw);
    if (line.find_first_not_of(" \t") != std::string::npos) add_history(line.c_str());
    shell.SetStop(interrupts.Running());
    const tools::Shell::Step step = shell.Line(line);
    interrupts.Ran();
    // An interrupt that came while the statement ran has done its work; one that comes from
    // now on is for the next line.
    Interrupts::Take();
    if (step == tools::Shell::Step::kQuit) break;
  }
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

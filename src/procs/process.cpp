/*
 * Starts programs in the background and later finds and stops them again from a saved record.
 * Spawn launches a detached child writing to a log file and hands back its pid with a future for
 * its exit status. Since a pid may be reused after its process ends, Stop acts only when
 * IsRecordedRun accepts the executable and start time and RunsRecordedScript finds the recorded
 * file among the arguments. The facts about a running process come from /proc, so this code
 * depends on Linux.
 */
#include "procs/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <unordered_map>

#include "base/filepath.h"
#include "base/format.h"
#include "base/unique_fd.h"

extern char** environ;

namespace tavik::procs {

namespace {

// Takes the code as an argument because posix_spawn returns its error and does not promise to set
// errno.
base::Error Errno(int err) { return base::Error(std::strerror(err)); }

// Fields of /proc/<pid>/stat after the command name: [0] is the state, [19] the start time
// in clock ticks after boot.
std::vector<std::string> StatFields(int64_t pid) {
  std::ifstream in(base::Sprintf("/proc/%d/stat", pid));
  std::string text;
  std::getline(in, text);
  // The command name stands in parentheses and may itself hold spaces or `)`, so the last one is
  // taken: "12 (a) b) S 1" gives S as the first field.
  const size_t paren = text.rfind(')');
  // Also the way out when the process is gone and nothing could be read.
  if (paren == std::string::npos) return {};
  std::istringstream rest(text.substr(paren + 1));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields;
}

// The whole text must be a number that fits: "12x", an empty string and an overflow all give -1,
// which callers treat as unknown.
int64_t ToInt(std::string_view s) {
  int64_t n = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  return ec == std::errc() && ptr == s.data() + s.size() ? n : -1;
}

// Boot time in seconds since the epoch; 0 when unknown.
int64_t BootTime() {
  std::ifstream in("/proc/stat");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("btime ", 0) == 0) return std::max<int64_t>(ToInt(line.substr(6)), 0);
  }
  return 0;
}

// pidfd_open when the kernel has it; signals through it cannot reach a reused number.
base::UniqueFd OpenPidFd(int64_t pid) {
#ifdef SYS_pidfd_open
  // A failed call gives -1, hence an invalid descriptor, and SendSignal then falls back to the
  // plain pid.
  return base::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
#else
  (void)pid;
  return base::UniqueFd();
#endif
}

// Returns 0 or the errno value, so the caller can tell a vanished process (ESRCH) from a real
// failure.
int SendSignal(const base::UniqueFd& pidfd, int64_t pid, int sig) {
#ifdef SYS_pidfd_send_signal
  if (pidfd.valid()) {
    return ::syscall(SYS_pidfd_send_signal, pidfd.get(), sig, nullptr, 0) == 0 ? 0 : errno;
  }
#endif
  (void)pidfd;
  return ::kill(static_cast<pid_t>(pid), sig) == 0 ? 0 : errno;
}

// Later entries replace earlier ones of the same name in their old place: A=1, B=2 with the extra
// A=3 gives A=3, B=2.
std::vector<std::string> MergedEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  std::unordered_map<std::string, size_t> index;
  auto add = [&](std::string entry) {
    const std::string name = entry.substr(0, entry.find('='));
    if (auto it = index.find(name); it != index.end()) {
      env[it->second] = std::move(entry);
    } else {
      // The size before the push is the index the new entry will get, so the order of these two
      // lines matters.
      index.emplace(name, env.size());
      env.push_back(std::move(entry));
    }
  };
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) add(*e);
  for (const std::string& e : extra) add(e);
  return env;
}

// The pointers lead into the strings of `v`, which must stay alive and unchanged while the array
// is used. The closing null is what exec-style calls expect.
std::vector<char*> CStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (std::string& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// RAII for the two posix_spawn descriptions.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  // A copy would destroy the same descriptions twice.
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

const base::Error& ErrNotRunning() {
  static const base::Error err("surec calismiyor");
  return err;
}

// Compares by message and requires that there is no cause, so an error that merely wraps this one
// does not match.
bool IsNotRunning(const base::Error& err) {
  return err && err.Message() == ErrNotRunning().Message() && !err.Cause();
}

bool Alive(int64_t pid) {
  // To kill, 0 and negative numbers mean process groups, and a larger value would be cut when
  // converted to pid_t.
  if (pid <= 0 || pid > INT32_MAX) return false;
  // Signal 0 delivers nothing and only tests for existence; EPERM means the process exists but
  // belongs to someone else.
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  const std::vector<std::string> f = StatFields(pid);
  // A zombie still has its pid but no longer runs, so it counts as dead. If the state can't be
  // read, the answer from kill stands.
  return f.empty() || (f[0] != "Z" && f[0] != "X");
}

bool IsRecordedRun(const Record& r) {
  if (!Alive(r.pid)) return false;
  char buf[4096];
  // readlink adds no terminating null, so the string is built from the returned length.
  const ssize_t n = ::readlink(base::Sprintf("/proc/%d/exe", r.pid).c_str(), buf, sizeof buf - 1);
  if (n <= 0) return false;
  std::string exe(buf, static_cast<size_t>(n));
  // An executable replaced by an update still runs under its old name.
  if (exe.ends_with(" (deleted)")) exe.resize(exe.size() - 10);
  if (base::BaseName(exe) != "tavik") return false;
  const std::vector<std::string> f = StatFields(r.pid);
  const int64_t boot = BootTime();
  // The start time is field 19, so at least 20 fields are needed.
  const int64_t start_ticks = f.size() >= 20 ? ToInt(f[19]) : -1;
  if (start_ticks < 0 || boot == 0) return false;
  const long ticks = ::sysconf(_SC_CLK_TCK);
  // With a boot time of 1000, 12345 ticks and 100 ticks a second, the start is 1000 + 123 = 1123.
  const auto started = std::chrono::sys_seconds(
      std::chrono::seconds(boot + start_ticks / (ticks > 0 ? ticks : 100)));
  // The boot time has whole seconds; allow for that rounding.
  constexpr auto kSlack = std::chrono::seconds(2);
  // A start in the future was written by hand or under a wrong clock: nothing it says is known.
  if (r.started_at.at > std::chrono::system_clock::now() + kSlack) return false;
  // A process that began after the record was made must be a later one that got the same pid.
  return started <= r.started_at.at + kSlack;
}

// Looks for the recorded file among the process's arguments, first by path and then by file
// identity.
bool RunsRecordedScript(const Record& r) {
  if (r.file.empty() || r.pid <= 0 || r.pid > INT32_MAX) return false;
  const std::string proc = base::Sprintf("/proc/%d", r.pid);
  std::ifstream in(proc + "/cmdline", std::ios::binary);
  std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::filesystem::path file = std::filesystem::path(r.file).lexically_normal();
  size_t at = cmdline.find('\0');  // argv[0] is the program, never the script
  // The arguments are separated by null bytes and `at` stands on the one before the next argument.
  // In "tavik\0run\0", `at` is 5 and `end` is 9, which gives the 3 characters of "run".
  while (at != std::string::npos && at + 1 < cmdline.size()) {
    const size_t end = cmdline.find('\0', at + 1);
    const std::string_view arg = std::string_view(cmdline).substr(
        at + 1, (end == std::string::npos ? cmdline.size() : end) - at - 1);
    // Must come before the `continue` below, or an empty argument would loop forever.
    at = end;
    if (arg.empty()) continue;
    const std::filesystem::path p(arg);
    // Through the process's own working directory, which may differ from ours.
    const std::filesystem::path seen =
        p.is_absolute() ? p : std::filesystem::path(proc + "/cwd") / p;
    // Comparing the text still works when the script has been deleted since, whereas `equivalent`
    // needs a file to look at.
    if (p.is_absolute() && p.lexically_normal() == file) return true;
    std::error_code ec;
    // Matches the same file under another name, such as through a symbolic link.
    if (std::filesystem::equivalent(seen, file, ec) && !ec) return true;
  }
  return false;
}

base::Result<Child> Spawn(const std::string& executable, const std::vector<std::string>& args,
                          const std::string& dir, const std::string& log_path,
                          const std::vector<std::string>& extra) {
  // The descriptor itself closes on exec; the child keeps only the copies made as 1 and 2 below.
  // Append mode preserves earlier log text.
  base::UniqueFd log(::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!log.valid()) {
    return base::Errorf("log dosyasi acilamadi: %w",
                        base::Errorf("open %s: %s", log_path, std::strerror(errno)));
  }
  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, log.get(), 1);
  posix_spawn_file_actions_adddup2(&setup.actions, log.get(), 2);
  posix_spawn_file_actions_addchdir_np(&setup.actions, dir.c_str());
  // A session of its own keeps the child out of the terminal's interrupts; the signal mask
  // and dispositions are reset since this process may have its own in force.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, so without this the child could inherit deafness
  // to the SIGTERM that Stop sends.
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  posix_spawnattr_setflags(&setup.attr,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_s{executable};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<std::string> env_s = MergedEnvironment(extra);
  // Taken only once both vectors are complete, since a later insertion could move the strings.
  std::vector<char*> argv = CStrings(argv_s);
  std::vector<char*> envp = CStrings(env_s);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, executable.c_str(), &setup.actions, &setup.attr, argv.data(),
                               envp.data());
  if (rc != 0) return base::Errorf("surec baslatilamadi: %w", Errno(rc));

  std::promise<int> done;
  // The future is taken before the promise moves into the thread, and shared so that several
  // holders can wait on it.
  Child child{pid, done.get_future().share()};
  // Detached on purpose: the child outlives this command, which must not wait for it.
  std::thread([pid, done = std::move(done)]() mutable {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // This is the raw wait status, not the exit code; it has to be decoded with WIFEXITED and its
    // relatives.
    done.set_value(status);
  }).detach();
  return child;
}

// Asks with SIGTERM, polls until the timeout, then forces the end with SIGKILL. A process that is
// gone or doesn't match the record gives ErrNotRunning.
base::Status Stop(const Record& r, std::chrono::milliseconds timeout) {
  // Opened before the checks, so a valid descriptor stays bound to the process they examine even
  // if its pid is reused afterwards.
  const base::UniqueFd pidfd = OpenPidFd(r.pid);
  if (!IsRecordedRun(r) || !RunsRecordedScript(r)) return ErrNotRunning();
  if (int err = SendSignal(pidfd, r.pid, SIGTERM); err != 0) {
    if (err == ESRCH) return ErrNotRunning();
    return base::Errorf("sonlandirma sinyali gonderilemedi: %w", Errno(err));
  }
  // The steady clock keeps the timeout right when the system time is changed.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!Alive(r.pid)) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Catches an exit during the last sleep, and is the only check after the signal when the timeout
  // is zero.
  if (!Alive(r.pid)) return {};
  // ESRCH here means the process ended by itself just before, which is the wanted result.
  if (int err = SendSignal(pidfd, r.pid, SIGKILL); err != 0 && err != ESRCH) {
    return base::Errorf("surec zorla sonlandirilamadi: %w", Errno(err));
  }
  // Returns once the signal is sent, without waiting for the process to disappear.
  return {};
}

}  // namespace tavik::procs

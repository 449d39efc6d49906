/*
 * Starts the program under test as a child process and collects its exit status and output. A
 * sandbox owns a temporary directory, builds the child's arguments and environment, and sends each
 * run's output to its own pair of files there. The handle it returns polls, signals or waits for
 * the child, and kills and reaps one still running when the handle is destroyed. Handles read
 * their files from the sandbox directory, so they must be used while the sandbox exists.
 */
#pragma once
// Runs the built tavik program for end-to-end tests, with its home and cache directories in a
// fresh temporary directory.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace tavik::cli::testing {

struct Ran {
  // The exit code, or 128 plus the signal number when a signal ended the process: SIGKILL (9)
  // gives 137.
  int status = -1;
  std::string out;
  std::string err;
};

// A file that cannot be opened reads as empty text, the same as an empty file.
inline std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteText(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // The temporary stream is closed at the end of the statement, so the text is written out before
  // the function returns.
  std::ofstream(path, std::ios::trunc) << text;
}

// A tavik started without waiting for it; its output goes to two files.
class Started {
 public:
  Started(pid_t pid, std::string out, std::string err)
      : pid_(pid), out_(std::move(out)), err_(std::move(err)) {}
  // Not copyable, since two handles would both try to kill and reap the same child.
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;
  ~Started() {
    // The pid is -1 once the child has been reaped or when it could not be started; then there is
    // nothing to kill.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
  }
  pid_t pid() const { return pid_; }
  std::string Out() const { return ReadText(out_); }
  std::string Err() const { return ReadText(err_); }
  // Polls (`tries` times 10 ms) until `want` is `times` times in the standard error text.
  bool WaitErr(const std::string& want, int times = 1, int tries = 2000) const {
    // With the default 2000 tries the sleeps add up to about 20 seconds before it gives up. The
    // whole file is read again on each try.
    for (int i = 0; i < tries; ++i) {
      const std::string text = Err();
      int n = 0;
      // Advances by one character, so overlapping matches count too: "aa" is found twice in "aaa".
      for (size_t at = text.find(want); at != std::string::npos; at = text.find(want, at + 1)) ++n;
      if (n >= times) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  void Signal(int sig) const { ::kill(pid_, sig); }
  // The exit status once the process has ended, or nullopt when it still runs after `limit`.
  std::optional<int> WaitFor(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int st = 0;
      // WNOHANG returns 0 while the child runs. The deadline is tested after this call, so even a
      // limit of zero checks once.
      const pid_t got = ::waitpid(pid_, &st, WNOHANG);
      if (got == pid_) {
        // Reaping frees the pid for reuse by the system, so it is forgotten here and the
        // destructor leaves it alone.
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      if (got < 0 && errno != EINTR) return std::nullopt;
      if (std::chrono::steady_clock::now() >= end) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  int Wait() {
    int st = 0;
    // Retries when a signal interrupts the wait.
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }

 private:
  pid_t pid_;
  std::string out_, err_;
};

class Sandbox {
 public:
  Sandbox() {
    // Kept in a mutable string because mkdtemp replaces the X characters in place.
    std::string tmpl = (std::filesystem::temp_directory_path() / "tavik-cli-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    std::filesystem::create_directories(app());
  }
  ~Sandbox() { std::filesystem::remove_all(root_); }
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::string& root() const { return root_; }
  std::string app() const { return root_ + "/app"; }
  std::string home() const { return root_ + "/home"; }
  std::string cache() const { return root_ + "/cache"; }
  static std::string Binary() { return std::string(TAVIK_BINARY_DIR) + "/tavik"; }

  std::string Write(const std::string& rel, const std::string& text) const {
    WriteText(app() + "/" + rel, text);
    return app() + "/" + rel;
  }

  // `via`, when given, is a program and its arguments that run the binary (prlimit ... --).
  std::unique_ptr<Started> Start(const std::vector<std::string>& args, const std::string& cwd = "",
                                 const std::vector<std::string>& env = {},
                                 const std::vector<std::string>& via = {}) {
    // The number rises with each start (run1, run2), so several children of one sandbox keep
    // separate output files.
    const std::string base = root_ + "/run" + std::to_string(++runs_);
    std::vector<std::string> argv_s = via;
    argv_s.push_back(Binary());
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<std::string> env_s;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      // Drops the caller's own TAVIK_ settings so that they cannot influence the test; the rest of
      // the environment is passed on.
      if (!entry.starts_with("TAVIK_")) env_s.emplace_back(entry);
    }
    env_s.push_back("TAVIK_HOME=" + home());
    env_s.push_back("TAVIK_CACHE_DIR=" + cache());
    env_s.insert(env_s.end(), env.begin(), env.end());
    // Pointers are taken only now that both string vectors are complete; adding another string
    // could move the earlier ones and leave these dangling.
    std::vector<char*> argv, envp;
    for (auto& s : argv_s) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : env_s) envp.push_back(s.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Standard input is at its end from the start, so a child that reads it does not hang. Output
    // goes to files rather than pipes, so it cannot block on a full pipe while nobody reads.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, (base + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&fa, 2, (base + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    const std::string dir = cwd.empty() ? app() : cwd;
    // File actions run in the order added, so this directory change comes after the output files
    // are opened.
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    pid_t pid = -1;
    // posix_spawn does not search PATH, so the first element of `via` must be a path to the
    // program.
    const int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) pid = -1;
    return std::make_unique<Started>(pid, base + ".out", base + ".err");
  }

  Ran Run(const std::vector<std::string>& args, const std::string& cwd = "",
          const std::vector<std::string>& env = {}) {
    return RunVia({}, args, cwd, env);
  }
  Ran RunVia(const std::vector<std::string>& via, const std::vector<std::string>& args,
             const std::string& cwd = "", const std::vector<std::string>& env = {}) {
    // Output is read after Wait, when the child has ended and its files hold what it wrote.
    auto p = Start(args, cwd, env, via);
    Ran r;
    r.status = p->Wait();
    r.out = p->Out();
    r.err = p->Err();
    return r;
  }

 private:
  std::string root_;
  int runs_ = 0;
};

}  // namespace tavik::cli::testing

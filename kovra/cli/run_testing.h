#pragma once

// Test-only: runs the built kovra program as a child process, with its input, its environment
// and its output captured, or on a pseudo-terminal as a person at a terminal would.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kovra::cli::testing {

struct Ran {
  int status = -1;  // exit status; -1 when killed
  std::string out, err;
};

using Env = std::map<std::string, std::string>;

// The test's environment with `extra` set over it (an empty value removes the variable).
inline std::vector<std::string> EnvList(const Env& extra) {
  std::map<std::string, std::string> all;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    const size_t eq = kv.find('=');
    if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : extra) {
    if (v.empty()) {
      all.erase(k);
    } else {
      all[k] = v;
    }
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : all) out.push_back(k + "=" + v);
  return out;
}

inline std::vector<char*> CStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Runs `kovra args...` with `input` on its standard input; waits at most two minutes.
inline Ran Kovra(std::vector<std::string> args, const std::string& input = "",
                 const Env& env = {}, const std::string& cwd = "") {
  args.insert(args.begin(), KOVRA_EXE);
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    return {};
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  // No controlling terminal: a prompt would fail at once instead of waiting.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  auto envs = EnvList(env);
  auto argv = CStrings(args);
  auto envp = CStrings(envs);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, KOVRA_EXE, &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  Ran r;
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    return r;
  }
  std::thread feeder([fd = in[1], input] {
    signal(SIGPIPE, SIG_IGN);
    size_t at = 0;
    while (at < input.size()) {
      const ssize_t n = write(fd, input.data() + at, input.size() - at);
      if (n <= 0) break;
      at += size_t(n);
    }
    close(fd);
  });
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  int open = 2;
  while (open > 0 && std::chrono::steady_clock::now() < until) {
    if (poll(fds, 2, 1000) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? r.out : r.err).append(buf, size_t(n));
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  if (open > 0) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  feeder.join();
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// The kovra program on a pseudo-terminal: what it writes is read back as the terminal shows it.
class Terminal {
 public:
  Terminal(std::vector<std::string> args, const Env& env = {}) {
    args.insert(args.begin(), KOVRA_EXE);
    auto envs = EnvList(env);
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      auto argv = CStrings(args);
      auto envp = CStrings(envs);
      execve(KOVRA_EXE, argv.data(), envp.data());
      _exit(127);
    }
    // Never blocked by a full terminal: Type and Await poll.
    if (pid_ > 0) fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  }
  ~Terminal() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }
  bool Started() const { return pid_ > 0; }
  // Types `text`, reading what the program shows meanwhile: a long text must not wait for a
  // program that waits for its echo to be read.
  void Type(const std::string& text) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    size_t at = 0;
    while (at < text.size() && std::chrono::steady_clock::now() < until) {
      pollfd p{master_, POLLIN | POLLOUT, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      if (p.revents & POLLIN) {
        char buf[4096];
        const ssize_t n = read(master_, buf, sizeof buf);
        if (n > 0) {
          pending_.append(buf, size_t(n));
          shown_.append(buf, size_t(n));
        }
      }
      if (p.revents & POLLOUT) {
        const ssize_t n = write(master_, text.data() + at, std::min<size_t>(text.size() - at, 512));
        if (n > 0) at += size_t(n);
      }
      if (p.revents & (POLLHUP | POLLERR)) return;
    }
  }
  // Waits until the line editor holds the terminal (keys no longer go through the terminal's
  // own line editing), reading what is shown meanwhile: a prompt is written just before the
  // editor takes the terminal, and a Ctrl-D typed in between is the terminal's, not the
  // editor's. False when a time limit passes.
  bool AwaitEditor(std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      termios t{};
      if (tcgetattr(master_, &t) == 0 && (t.c_lflag & ICANON) == 0) return true;
      if (std::chrono::steady_clock::now() > until) return false;
      Drain(std::chrono::milliseconds(10));
    }
  }
  // Reads until `want` has appeared in what was shown since the last call (true), or a
  // time limit passes or the program ends (false).
  bool Await(const std::string& want, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (pending_.find(want) == std::string::npos) {
      if (std::chrono::steady_clock::now() > until) return false;
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      char buf[4096];
      const ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) return false;
      pending_.append(buf, size_t(n));
      shown_.append(buf, size_t(n));
    }
    pending_.erase(0, pending_.find(want) + want.size());
    return true;
  }
  // Reads what the program shows for `d` (so that it never waits on its terminal meanwhile).
  void Drain(std::chrono::milliseconds d) {
    const auto until = std::chrono::steady_clock::now() + d;
    for (auto now = std::chrono::steady_clock::now(); now < until;
         now = std::chrono::steady_clock::now()) {
      pollfd p{master_, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
      if (poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
      char buf[4096];
      const ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) return;
      pending_.append(buf, size_t(n));
      shown_.append(buf, size_t(n));
    }
  }
  // Whether the terminal echoes what is typed (as the program left it).
  bool Echoes() const {
    termios t{};
    return tcgetattr(master_, &t) == 0 && (t.c_lflag & ECHO) != 0;
  }
  // Everything the terminal showed so far.
  const std::string& Shown() const { return shown_; }
  // Waits for the program's end (a minute at most); its exit status, or -1.
  int Wait() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      // Drain what is left so the program is not blocked on a full terminal; a closed
      // terminal reads as an error at once, so the wait sleeps then.
      pollfd p{master_, POLLIN, 0};
      char buf[4096];
      const ssize_t n = poll(&p, 1, 50) > 0 ? read(master_, buf, sizeof buf) : 0;
      if (n > 0) {
        shown_.append(buf, size_t(n));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int master_ = -1;
  std::string pending_, shown_;
};

}  // namespace kovra::cli::testing

/*
 * Starts child programs with posix_spawn and talks to them through pipes, a log file or loopback
 * TCP. RunProgram and Background both go through Start, which gives the child its own process
 * group, so that a kill on the negative pid also reaches descendants still in that group.
 * RunProgram returns once the child is reaped, while Background holds the pid until Running or the
 * destructor reaps it.
 */
#include "process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace tavik::docs {

namespace {

// The pointers lead into this object's own `store`, so a copy would point into the original's
// strings; EnvList returns a temporary that is built in place.
struct Argv {
  explicit Argv(const std::vector<std::string>& v) : store(v) {
    for (std::string& s : store) ptrs.push_back(s.data());
    ptrs.push_back(nullptr);
  }
  std::vector<std::string> store;
  std::vector<char*> ptrs;
};

Argv EnvList(const Environment& env) {
  std::vector<std::string> v;
  for (const auto& [k, val] : env) v.push_back(k + "=" + val);
  return Argv(v);
}

// Spawns in a new process group, with the given descriptors as stdout and stderr.
pid_t Start(const std::vector<std::string>& argv, const std::string& cwd, const Environment& env,
            int out_fd, int err_fd, const std::string& input = "/dev/null") {
  // The child performs these in the order added: `input` is opened before the change of directory,
  // hence its absolute path. dup2 leaves 1 and 2 open across exec, while the close-on-exec
  // originals vanish.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  Argv args(argv);
  Argv envp = EnvList(env);
  pid_t pid = -1;
  // No PATH search is made, so argv[0] must be a path.
  if (posix_spawn(&pid, args.ptrs[0], &fa, &attr, args.ptrs.data(), envp.ptrs.data()) != 0) {
    pid = -1;
  }
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return pid;
}

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

}  // namespace

Finished RunProgram(const std::vector<std::string>& argv, const std::string& cwd,
                    const Environment& env, std::chrono::seconds limit, bool merge,
                    const std::string& input) {
  Finished f;
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return f;
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return f;
  }
  // With `merge` the child gets no end of err_pipe, so that pipe reports its end at once and `err`
  // stays empty.
  const pid_t pid =
      Start(argv, cwd, env, out_pipe[1], merge ? out_pipe[1] : err_pipe[1], input);
  // While the parent held a write end, read would never return 0 and the loop would last until the
  // deadline.
  close(out_pipe[1]);
  close(err_pipe[1]);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&f.out, &f.err};
  int open_fds = 2;
  // Both pipes are drained together, since a child blocked on one full pipe would never finish the
  // other.
  while (pid > 0 && open_fds > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      f.timed_out = true;
      kill(-pid, SIGKILL);
      break;
    }
    if (poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      // A hangup without POLLIN counts too: read then returns 0 and the pipe is closed. poll skips
      // entries whose fd is -1.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (pollfd& p : fds) {
    if (p.fd >= 0) close(p.fd);
  }
  if (pid > 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    // Exit code 3 gives 3; death by a signal or a timeout leaves -1.
    if (!f.timed_out && WIFEXITED(status)) f.status = WEXITSTATUS(status);
  }
  return f;
}

Background::Background(const std::vector<std::string>& argv, const std::string& cwd,
                       const Environment& env, const std::string& log) {
  // One descriptor serves both streams, so they share a file offset and do not overwrite each
  // other.
  const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  pid_ = Start(argv, cwd, env, fd, fd);
  close(fd);
}

// SIGTERM gives the group about ten seconds to end before SIGKILL; waitpid returns 0 while the
// child still runs.
Background::~Background() {
  if (pid_ <= 0) return;
  kill(-pid_, SIGTERM);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status = 0;
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool Background::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    // The child is reaped now and its pid may be reused, so the destructor must not signal it.
    pid_ = -1;
    return false;
  }
  return true;
}

// Binding to port 0 lets the kernel choose; closing frees the port again, so another process may
// take it. Returns 0 when bind fails.
int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(0);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

bool Accepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(port);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

std::string Exchange(int port, const std::string& request, std::chrono::seconds limit) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return "";
  }
  for (size_t sent = 0; sent < request.size();) {
    // send may take only part of the request. MSG_NOSIGNAL turns a closed peer into an error
    // instead of a SIGPIPE that would end this process.
    const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string answer;
  // The limit covers the whole answer, not each read; when it passes, what has arrived so far is
  // returned.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return answer;
}

}  // namespace tavik::docs

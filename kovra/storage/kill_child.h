#pragma once

// Test-only: the crash harnesses' way of stopping a writer at a random moment.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <random>

namespace kovra::storage::crash {

// A killed child: the read end of the pipe it reported on (-1 when it could not be started)
// and its wait status.
struct Killed {
  int reports = -1;
  int status = 0;
};

// Runs `child(report_fd)` in a forked process and kills it with SIGKILL after a random delay
// below `max_delay_us`. The child is expected to work until it is killed.
inline Killed ForkAndKill(const std::function<void(int)>& child, unsigned max_delay_us,
                          std::mt19937& rng) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return {};
  }
  if (pid == 0) {
    close(fds[0]);
    child(fds[1]);
    _exit(0);
  }
  close(fds[1]);
  usleep(useconds_t(rng() % max_delay_us));
  kill(pid, SIGKILL);
  Killed k{fds[0], 0};
  waitpid(pid, &k.status, 0);
  return k;
}

}  // namespace kovra::storage::crash

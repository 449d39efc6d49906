#include "procs/signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>

namespace tavik::procs {

namespace {

// The write end of the live SignalStop's pipe; the only state a signal handler may touch.
std::atomic<int> g_pipe_write{-1};

void OnSignal(int sig) {
  const int saved = errno;
  const int fd = g_pipe_write.load();
  if (fd >= 0) {
    const char byte = static_cast<char>(sig);
    [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
  }
  errno = saved;
}

}  // namespace

SignalStop::SignalStop(std::stop_token parent)
    : parent_link_(parent, std::function<void()>([this] { source_.request_stop(); })) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) == 0) {
    read_end_.Reset(fds[0]);
    write_end_.Reset(fds[1]);
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);  // the handler must never block
  }
  g_pipe_write.store(write_end_.get());
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &old_int_);
  ::sigaction(SIGTERM, &sa, &old_term_);
  reader_ = std::jthread([this] {
    char byte = 0;
    for (;;) {
      const ssize_t n = ::read(read_end_.get(), &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || byte == 0) return;  // 0 is the wake-up of the destructor
      source_.request_stop();
    }
  });
}

SignalStop::~SignalStop() {
  ::sigaction(SIGINT, &old_int_, nullptr);
  ::sigaction(SIGTERM, &old_term_, nullptr);
  g_pipe_write.store(-1);
  const char wake = 0;
  while (::write(write_end_.get(), &wake, 1) < 0 && errno == EINTR) {
  }
  if (reader_.joinable()) reader_.join();
}

}  // namespace tavik::procs

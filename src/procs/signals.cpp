#include "procs/signals.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>

#include "base/stack_thread.h"

namespace tavik::procs {

namespace {

// Room for the stop callbacks the watcher runs: they wake waiters. Most runs of a short script
// are over before the watcher has seen a signal, so its start and end are kept cheap: a small
// stack, and nothing allocated (a thread's first free gives it an arena of its own).
constexpr size_t kWatcherStack = size_t{256} << 10;

// The write end of the live SignalStop's pipe, and the handlers between reading and using it;
// the only state a signal handler touches.
std::atomic<int> g_pipe_write{-1};
std::atomic<int> g_in_handler{0};

void OnSignal(int sig) {
  const int saved = errno;
  g_in_handler.fetch_add(1);
  const int fd = g_pipe_write.load();
  if (fd >= 0) {
    const char byte = static_cast<char>(sig);
    [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
  }
  g_in_handler.fetch_sub(1);
  errno = saved;
}

}  // namespace

SignalStop::SignalStop(std::stop_token parent)
    : parent_link_(parent, std::function<void()>([this] { source_.request_stop(); })) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  read_end_.Reset(fds[0]);
  write_end_.Reset(fds[1]);
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);  // the handler must never block
  base::ThreadAttr attr;
  if (!attr.ok() || pthread_attr_setstacksize(attr.get(), kWatcherStack) != 0 ||
      pthread_create(&watcher_, attr.get(), Watch, this) != 0) {
    return;  // a signal still ends the process rather than being swallowed unseen
  }
  watching_ = true;
  g_pipe_write.store(write_end_.get());
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &old_int_);
  ::sigaction(SIGTERM, &sa, &old_term_);
}

SignalStop::~SignalStop() {
  if (!watching_) return;
  ::sigaction(SIGINT, &old_int_, nullptr);
  ::sigaction(SIGTERM, &old_term_, nullptr);
  g_pipe_write.store(-1);
  // A handler that took the descriptor before it was withdrawn writes before it is closed.
  while (g_in_handler.load() != 0) sched_yield();
  const char wake = 0;
  while (::write(write_end_.get(), &wake, 1) < 0 && errno == EINTR) {
  }
  pthread_join(watcher_, nullptr);
}

void* SignalStop::Watch(void* self) {
  auto* stop = static_cast<SignalStop*>(self);
  char byte = 0;
  for (;;) {
    const ssize_t n = ::read(stop->read_end_.get(), &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || byte == 0) return nullptr;  // 0 is the wake-up of the destructor
    stop->source_.request_stop();
  }
}

}  // namespace tavik::procs

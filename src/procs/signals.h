#pragma once

#include <pthread.h>
#include <signal.h>

#include <functional>
#include <stop_token>

#include "base/unique_fd.h"

namespace tavik::procs {

// While it lives, an interrupt (SIGINT) or a termination signal (SIGTERM) requests a stop on
// its stop source instead of ending the process; later signals are swallowed. The previous
// handling comes back when it is dropped. One at a time per process. When no thread can be
// started to turn signals into the stop, they keep their old handling.
class SignalStop {
 public:
  // Also requests the stop when `parent` does, if given.
  explicit SignalStop(std::stop_token parent = {});
  ~SignalStop();
  SignalStop(const SignalStop&) = delete;
  SignalStop& operator=(const SignalStop&) = delete;

  std::stop_token token() const { return source_.get_token(); }
  std::stop_source& source() { return source_; }

 private:
  static void* Watch(void* self);

  std::stop_source source_;
  base::UniqueFd read_end_;
  base::UniqueFd write_end_;
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
  std::stop_callback<std::function<void()>> parent_link_;
  pthread_t watcher_{};
  bool watching_ = false;  // the watcher runs and the handlers are in place
};

}  // namespace tavik::procs

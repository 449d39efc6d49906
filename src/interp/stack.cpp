#include "interp/stack.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "base/stack_thread.h"

extern "C" void* __libc_stack_end;  // glibc's: an address near the top of the main stack

namespace tavik::interp {

namespace {

bool OnMainThread() { return getpid() == static_cast<pid_t>(syscall(SYS_gettid)); }

// Lowest address the evaluator may reach on this thread: the stack's end plus a reserve for
// what runs between two checks (nested expressions, library code, the error path).
uintptr_t ComputeLimit() {
  uintptr_t low = 0;
  size_t size = 0;
  if (!OnMainThread() || !internal::MainThreadStack(low, size)) {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return 1;
    void* addr = nullptr;
    pthread_attr_getstack(&attr, &addr, &size);
    pthread_attr_destroy(&attr);
    low = reinterpret_cast<uintptr_t>(addr);
  }
  const size_t reserve = std::clamp<size_t>(size / 8, size_t{256} << 10, size_t{8} << 20);
  return low + std::min(reserve, size / 2);
}

}  // namespace

namespace internal {

bool MainThreadStack(uintptr_t& low, size_t& size) {
  rlimit rl{};
  if (getrlimit(RLIMIT_STACK, &rl) != 0) return false;
  const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const uintptr_t page = static_cast<uintptr_t>(getpagesize());
  const uintptr_t mark = reinterpret_cast<uintptr_t>(__libc_stack_end);
  const uintptr_t top = (mark & -page) + page;
  // Each line starts "from-to " in hexadecimal; the rest of it is skipped.
  enum class At { kFrom, kTo, kRest } at = At::kFrom;
  uintptr_t from = 0, to = 0, last_to = 0;
  int digits = 0;
  bool valid = false, found = false;
  char buf[4096];
  while (!found) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n && !found; ++i) {
      const char c = buf[i];
      if (c == '\n') {
        if (valid) {
          if (from <= mark && mark < to) {
            found = true;
            break;
          }
          last_to = to;
        }
        at = At::kFrom;
        from = to = 0;
        digits = 0;
        valid = false;
        continue;
      }
      if (at == At::kRest) continue;
      const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      uintptr_t& v = at == At::kFrom ? from : to;
      if (d >= 0) {
        v = v << 4 | static_cast<uintptr_t>(d);
        ++digits;
      } else if (at == At::kFrom && c == '-' && digits > 0) {
        at = At::kTo;
        digits = 0;
      } else {
        valid = at == At::kTo && c == ' ' && digits > 0;
        at = At::kRest;
      }
    }
  }
  ::close(fd);
  if (!found || to < top) return false;
  // As the C library reckons it: the soft limit less what lies above `top`, in whole pages, and
  // no lower than the mapping below.
  size_t room = static_cast<size_t>(rl.rlim_cur - (to - top)) & -page;
  if (room > top - last_to) room = top - last_to;
  low = top - room;
  size = room;
  return true;
}

constinit thread_local uintptr_t stack_limit = 0;

uintptr_t StackLimit() {
  stack_limit = ComputeLimit();
  return stack_limit;
}

}  // namespace internal

size_t StackRoom() {
  char probe;
  const uintptr_t here = reinterpret_cast<uintptr_t>(&probe);
  const uintptr_t limit = internal::stack_limit ? internal::stack_limit : internal::StackLimit();
  return here > limit ? here - limit : 0;
}

bool GrowMainStack(size_t bytes) {
  if (getpid() != static_cast<pid_t>(syscall(SYS_gettid))) return false;
  rlimit rl{};
  if (getrlimit(RLIMIT_STACK, &rl) != 0) return false;
  if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < bytes) {
    rl.rlim_cur = rl.rlim_max == RLIM_INFINITY ? bytes : std::min<rlim_t>(bytes, rl.rlim_max);
    if (setrlimit(RLIMIT_STACK, &rl) != 0) return false;
  }
  internal::stack_limit = 0;  // measured again against the new size
  return true;
}

void RunOnLargeStack(const std::function<void()>& fn, size_t bytes) {
  base::ThreadAttr attr;
  pthread_t thread;
  auto trampoline = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  if (!attr.ok() || pthread_attr_setstacksize(attr.get(), bytes) != 0 ||
      pthread_create(&thread, attr.get(), trampoline, const_cast<std::function<void()>*>(&fn)) !=
          0) {
    fn();  // no thread to be had: run here, with the stack there is
    return;
  }
  pthread_join(thread, nullptr);
}

}  // namespace tavik::interp

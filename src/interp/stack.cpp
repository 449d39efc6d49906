#include "interp/stack.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "base/stack_thread.h"

namespace tavik::interp {

namespace {

// Lowest address the evaluator may reach on this thread: the stack's end plus a reserve for
// what runs between two checks (nested expressions, library code, the error path).
uintptr_t ComputeLimit() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 1;
  void* addr = nullptr;
  size_t size = 0;
  pthread_attr_getstack(&attr, &addr, &size);
  pthread_attr_destroy(&attr);
  const size_t reserve = std::clamp<size_t>(size / 8, size_t{256} << 10, size_t{8} << 20);
  return reinterpret_cast<uintptr_t>(addr) + std::min(reserve, size / 2);
}

}  // namespace

namespace internal {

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
      pthread_create(&thread, attr.get(), trampoline,
                     const_cast<std::function<void()>*>(&fn)) != 0) {
    fn();  // no thread to be had: run here, with the stack there is
    return;
  }
  pthread_join(thread, nullptr);
}

}  // namespace tavik::interp

#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace tavik::interp {

// The native stack a script run gets: deep enough for the call-depth limit of every
// interpreter of a run (imports and library callbacks each have their own).
inline constexpr size_t kScriptStackBytes = size_t{256} << 20;

// Whether this thread's native stack still has room for another script call. The per-
// interpreter call limit does not bound recursion that crosses interpreters or library code, so
// the evaluator also asks this before every call.
inline bool StackHasRoom();

namespace internal {
// Zero until first asked; constinit lets callers read it without a TLS init call.
extern constinit thread_local uintptr_t stack_limit;
uintptr_t StackLimit();
// The main thread's stack, its lowest address and size, as pthread_getattr_np gives them, read
// from /proc/self/maps without the C library's stdio and scanf (a sixth of the instructions of an
// empty script's start); false when it cannot be read. Only meaningful on the main thread.
bool MainThreadStack(uintptr_t& low, size_t& size);
}  // namespace internal

inline bool StackHasRoom() {
  uintptr_t limit = internal::stack_limit;
  if (limit == 0) limit = internal::StackLimit();
  // The address of a local, not the frame address: asking for that would make every caller
  // keep a frame pointer.
  char probe;
  return reinterpret_cast<uintptr_t>(&probe) > limit;
}

// How much of this thread's stack the evaluator may still use.
size_t StackRoom();

// Lets the process's main thread grow its stack to `bytes`, by raising the soft stack limit that
// the kernel checks as the stack grows (the hard limit permitting), so that a run can stay on the
// main thread instead of starting one with a big stack. False on any other thread. The limit is
// inherited by processes started afterwards.
bool GrowMainStack(size_t bytes = kScriptStackBytes);

// Runs `fn` on a new thread whose stack holds `bytes`, and waits for it to end. Runs and request
// re-runs use it so that the call limits, not the native stack, stop deep recursion.
void RunOnLargeStack(const std::function<void()>& fn, size_t bytes = kScriptStackBytes);

}  // namespace tavik::interp

#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace tavik::runtime {

// Lets one thread at a time run the code of an interpreter, or call the methods of one shared
// instance. Its holder may take it again (calls come back), give it up whole while it waits for
// something else and take it back as it was, and see that others wait for it.
class RunLock {
 public:
  void Lock();
  void Unlock();
  // Gives up every hold of the calling thread, which must hold the lock; returns their count.
  int ReleaseAll();
  // Takes the lock again with `holds` holds (none: nothing to do).
  void Reacquire(int holds);
  // Lets a waiting thread have the lock, then takes it back with the holds it had.
  void Yield();
  bool HeldHere() const;
  // Threads waiting to take the lock now.
  int Waiting() const { return waiting_.load(std::memory_order_relaxed); }

 private:
  void Acquire(int holds);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::thread::id holder_;  // under mu_
  int holds_ = 0;           // under mu_
  uint64_t taken_ = 0;      // times another thread took it; under mu_
  std::atomic<int> waiting_{0};
};

}  // namespace tavik::runtime

#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace kovra {

// A reader-writer lock that lets a waiting writer in before new readers, so a steady stream of
// queries cannot starve schema changes (std::shared_mutex gives no such promise). Readers come
// and go with one atomic step while no writer waits or holds it; only then is the mutex taken.
class RWLock {
 public:
  void lock() {
    std::unique_lock l(m_);
    ++writers_waiting_;
    state_.fetch_or(kWaiting);  // from here new readers queue on the mutex
    cv_.wait(l, [&] {
      const uint32_t s = state_.load();
      return (s & kWriter) == 0 && (s & kReaders) == 0;
    });
    --writers_waiting_;
    // No reader holds or can take the lock now, and writers change state only under m_.
    state_.store(kWriter | (writers_waiting_ > 0 ? kWaiting : 0));
  }
  void unlock() {
    {
      std::lock_guard l(m_);
      state_.store(writers_waiting_ > 0 ? kWaiting : 0);
    }
    cv_.notify_all();
  }
  void lock_shared() {
    if (TryShared()) return;
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return TryShared(); });
  }
  void unlock_shared() {
    const uint32_t s = state_.fetch_sub(1) - 1;
    if ((s & kReaders) == 0 && (s & kWaiting) != 0) {
      // The writer checks the count under m_: taking it here orders this wake after its check.
      { std::lock_guard l(m_); }
      cv_.notify_all();
    }
  }

 private:
  static constexpr uint32_t kWriter = 1u << 31;
  static constexpr uint32_t kWaiting = 1u << 30;
  static constexpr uint32_t kReaders = kWaiting - 1;

  bool TryShared() {
    uint32_t s = state_.load();
    while ((s & (kWriter | kWaiting)) == 0) {
      if (state_.compare_exchange_weak(s, s + 1)) return true;
    }
    return false;
  }

  std::atomic<uint32_t> state_ = 0;  // writer bit, waiting-writer bit, reader count
  std::mutex m_;
  std::condition_variable cv_;
  int writers_waiting_ = 0;  // under m_
};

}  // namespace kovra

#pragma once

#include <atomic>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace tavik::runtime {

// Intrusive reference count. A run's values live on the run's thread, so their counts use plain
// loads and stores; a value that several threads may hold (made outside any run, or frozen for
// sharing) is marked shared before it is published and is counted atomically from then on. The
// flag is only ever set by the one thread that can see the object, before others can.
// A shared object that its owner keeps for the process's life (the library's modules and
// globals) is pinned: it is not counted at all while pinned, so that every core's runs read its
// cache line without writing it. Its owner unpins it once no run can hold it, then drops it.
class Counted {
 public:
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;

  void AddRef() const noexcept {
    if (shared_ != kLocal) [[unlikely]] {
      if (shared_ == kShared) refs_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    refs_.store(refs_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  // True when the last reference is gone and the object must be destroyed.
  bool DropRef() const noexcept {
    if (shared_ != kLocal) [[unlikely]] {
      return shared_ == kShared && refs_.fetch_sub(1, std::memory_order_acq_rel) == 1;
    }
    const uint32_t n = refs_.load(std::memory_order_relaxed) - 1;
    refs_.store(n, std::memory_order_relaxed);
    return n == 0;
  }
  // Exactly one holder, on this thread: the holder may change the object in place.
  bool Unique() const noexcept {
    return shared_ == kLocal && refs_.load(std::memory_order_relaxed) == 1;
  }
  uint32_t RefCount() const noexcept { return refs_.load(std::memory_order_relaxed); }
  bool Shared() const noexcept { return shared_ != kLocal; }
  bool Pinned() const noexcept { return shared_ == kPinned; }

 protected:
  explicit Counted(bool shared) noexcept : shared_(shared ? kShared : kLocal) {}
  ~Counted() = default;
  void MarkShared() noexcept { shared_ = kShared; }
  // Only while no other thread can hold the object (its owner is being built or torn down).
  void SetPinned(bool pinned) noexcept { shared_ = pinned ? kPinned : kShared; }
  // For objects on the native stack: a holder that never lets go, so the count cannot reach zero.
  void HoldForever() noexcept { refs_.store(1, std::memory_order_relaxed); }

 private:
  static constexpr uint8_t kLocal = 0, kShared = 1, kPinned = 2;
  mutable std::atomic<uint32_t> refs_{0};
  uint8_t shared_;
};

class HeapObject;
class TextBuffer;
void DestroyObject(HeapObject* object) noexcept;
void DestroyText(TextBuffer* text) noexcept;

// Owning pointer to a counted object (a shared object of the value model or a text buffer).
template <class T>
class Ref {
 public:
  Ref() noexcept = default;
  Ref(std::nullptr_t) noexcept {}  // NOLINT
  explicit Ref(T* p) noexcept : p_(p) {
    if (p_) p_->AddRef();
  }
  Ref(const Ref& o) noexcept : Ref(o.p_) {}
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  Ref(const Ref<U>& o) noexcept : Ref(o.get()) {}  // NOLINT
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  Ref(Ref<U>&& o) noexcept : p_(o.release()) {}  // NOLINT
  ~Ref() { reset(); }

  Ref& operator=(const Ref& o) noexcept {
    Ref(o).swap(*this);
    return *this;
  }
  Ref& operator=(Ref&& o) noexcept {
    Ref(std::move(o)).swap(*this);
    return *this;
  }

  void reset() noexcept {
    if (T* p = std::exchange(p_, nullptr); p && p->DropRef()) Destroy(p);
  }
  // Gives up ownership without dropping the reference.
  T* release() noexcept { return std::exchange(p_, nullptr); }
  void swap(Ref& o) noexcept { std::swap(p_, o.p_); }

  T* get() const noexcept { return p_; }
  T* operator->() const noexcept { return p_; }
  T& operator*() const noexcept { return *p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  friend bool operator==(const Ref& a, const Ref& b) { return a.p_ == b.p_; }

 private:
  static void Destroy(T* p) noexcept {
    if constexpr (std::is_base_of_v<HeapObject, T>) {
      DestroyObject(p);
    } else {
      DestroyText(p);
    }
  }

  T* p_ = nullptr;
};

}  // namespace tavik::runtime

/*
 * Starts a pthread with a caller-chosen stack size and ties its join to the lifetime of a movable
 * handle. Start passes a heap-allocated callable to RunThread, which frees it when the run ends.
 * The handle's joinable flag records whether a join is still owed.
 */
#include "base/stack_thread.h"

#include <cstring>
#include <memory>
#include <utility>

#include "base/format.h"

namespace tavik::base {

namespace {

void* RunThread(void* arg) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  (*fn)();
  return nullptr;
}


}  // namespace

StackThread::StackThread(StackThread&& other) noexcept
    : id_(other.id_), joinable_(std::exchange(other.joinable_, false)) {}

StackThread& StackThread::operator=(StackThread&& other) noexcept {
  if (this != &other) {
    // Wait for the thread held so far: overwriting its id would leave it unjoined.
    join();
    id_ = other.id_;
    joinable_ = std::exchange(other.joinable_, false);
  }
  return *this;
}

StackThread::~StackThread() { join(); }

void StackThread::join() {
  if (!joinable_) return;
  pthread_join(id_, nullptr);
  joinable_ = false;
}

Result<StackThread> StackThread::Start(size_t stack_bytes, std::function<void()> fn) {
  ThreadAttr attr;
  if (!attr.ok()) return Error("pthread_attr_init failed");
  if (int rc = pthread_attr_setstacksize(attr.get(), stack_bytes); rc != 0) {
    return Errorf("thread stack size %d: %s", stack_bytes, std::strerror(rc));
  }
  auto arg = std::make_unique<std::function<void()>>(std::move(fn));
  StackThread t;
  // Until creation succeeds, arg owns the callable and t is not joinable, so an error return frees
  // it and joins nothing.
  if (int rc = pthread_create(&t.id_, attr.get(), RunThread, arg.get()); rc != 0) {
    return Errorf("thread start: %s", std::strerror(rc));
  }
  arg.release();  // now owned by RunThread
  t.joinable_ = true;
  return t;
}

}  // namespace tavik::base

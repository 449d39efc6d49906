#include "runtime/heap.h"

#include <utility>
#include <vector>

#include "runtime/value.h"

namespace tavik::runtime {

namespace {
thread_local Heap* current_heap = nullptr;
}  // namespace

HeapObject::HeapObject(ObjectKind kind) : Counted(current_heap == nullptr), kind_(kind) {
  if (current_heap) current_heap->Link(this);
}

void HeapObject::Unlink() {
  if (!prev) return;
  prev->next = next;
  next->prev = prev;
  prev = next = nullptr;
}

// Dropping the last reference to a long chain (an array in an array in ...) would recurse once
// per link; destructions that start inside another one are queued and run by the outermost. The
// queue is chained through the objects' own links and the thread's state is two trivially
// destructible words, so values dropped during static destruction (after this thread's
// thread_local objects are gone) are still safe to destroy.
void DestroyObject(HeapObject* object) noexcept {
  thread_local HeapObject* pending = nullptr;
  thread_local bool draining = false;
  if (draining) {
    object->Unlink();  // its links now chain the queue; a dead object leaves its heap anyway
    object->next = std::exchange(pending, object);
    return;
  }
  draining = true;
  delete object;
  while (pending) {
    HeapObject* next = pending;
    pending = static_cast<HeapObject*>(std::exchange(next->next, nullptr));
    delete next;
  }
  draining = false;
}

Heap::Heap() { list_.prev = list_.next = &list_; }

Heap::~Heap() {
  BreakCycles();
  while (list_.next != &list_) static_cast<HeapObject*>(list_.next)->Unlink();
}

void Heap::Link(HeapObject* o) {
  HeapLink* link = o;
  link->prev = &list_;
  link->next = list_.next;
  list_.next->prev = link;
  list_.next = link;
}

size_t Heap::Count() const {
  size_t n = 0;
  for (const HeapLink* l = list_.next; l != &list_; l = l->next) ++n;
  return n;
}

void Heap::BreakCycles() {
  // Hold every object while the links are dropped, so that emptying one cannot free another
  // that is still to be visited; letting go afterwards frees all that nothing else holds.
  std::vector<Ref<HeapObject>> all;
  all.reserve(Count());  // one allocation: a run leaves hundreds of objects
  for (HeapLink* l = list_.next; l != &list_; l = l->next) {
    all.emplace_back(static_cast<HeapObject*>(l));
  }
  HeapScope outside(nullptr);
  for (const Ref<HeapObject>& o : all) o->Break();
  all.clear();
}

Heap* Heap::Current() { return current_heap; }

HeapScope::HeapScope(Heap* heap) : saved_(current_heap) { current_heap = heap; }

HeapScope::~HeapScope() { current_heap = saved_; }

}  // namespace tavik::runtime

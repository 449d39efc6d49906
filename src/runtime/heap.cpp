#include "runtime/heap.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <unordered_map>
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
  CollectShared();
  while (list_.next != &list_) static_cast<HeapObject*>(list_.next)->Unlink();
}

void Heap::Link(HeapObject* o) {
  HeapLink* link = o;
  link->prev = &list_;
  link->next = list_.next;
  list_.next->prev = link;
  list_.next = link;
}

void Heap::LinkLast(HeapObject* o) {
  HeapLink* link = o;
  link->next = &list_;
  link->prev = list_.prev;
  list_.prev->next = link;
  list_.prev = link;
}

size_t Heap::Count() const {
  size_t n = 0;
  for (const HeapLink* l = list_.next; l != &list_; l = l->next) ++n;
  return n;
}

void Heap::BreakCycles() {
  if (list_.next == &list_) return;
  // The objects move to a list of their own, each held while the links are dropped, so that
  // emptying one cannot free another that is still to be visited; letting go afterwards frees
  // all that nothing else holds. An object freed meanwhile leaves that list by its own links.
  HeapLink taken;
  taken.next = list_.next;
  taken.prev = list_.prev;
  taken.next->prev = &taken;
  taken.prev->next = &taken;
  list_.prev = list_.next = &list_;
  for (HeapLink* l = taken.next; l != &taken; l = l->next) static_cast<HeapObject*>(l)->AddRef();
  HeapScope outside(nullptr);
  for (HeapLink* l = taken.next; l != &taken; l = l->next) static_cast<HeapObject*>(l)->Break();
  while (taken.next != &taken) {
    auto* o = static_cast<HeapObject*>(taken.next);
    o->Unlink();
    if (o->DropRef()) {
      DestroyObject(o);
    } else {
      LinkLast(o);  // held elsewhere: still the run's, in the same order
    }
  }
}

bool Heap::AdoptOnce(HeapObject* o) {
  if (!listing_) {
    listing_ = true;
    for (const Ref<HeapObject>& held : adopted_) listed_.insert(held.get());
  }
  if (listed_.contains(o)) return false;
  Adopt(o);
  return true;
}

void Heap::Adopt(HeapObject* o) {
  adopted_.emplace_back(o);
  if (listing_) listed_.insert(o);
  if (adopted_.size() < prune_at_) return;
  // A long run sharing again and again: what only this heap still holds goes now rather than
  // at the end of the run (nothing else holds it, so nothing else can take it meanwhile). One
  // object let go can leave another held only here, so a few rounds, until none goes.
  prune_at_ = SIZE_MAX;  // destructors run below may share more: no pruning inside pruning
  for (int round = 0; round < 16; ++round) {
    const auto going =
        std::partition(adopted_.begin(), adopted_.end(),
                       [](const Ref<HeapObject>& held) { return held->RefCount() > 1; });
    if (going == adopted_.end()) break;
    std::vector<Ref<HeapObject>> drop(std::make_move_iterator(going),
                                      std::make_move_iterator(adopted_.end()));
    if (listing_) {
      for (const Ref<HeapObject>& held : drop) listed_.erase(held.get());
    }
    adopted_.erase(going, adopted_.end());
    drop.clear();
  }
  prune_at_ = std::max(kFirstPrune, adopted_.size() * 2);
}

void Heap::CollectShared() {
  std::vector<Ref<HeapObject>> held = std::exchange(adopted_, {});
  listed_.clear();
  listing_ = false;
  if (held.empty()) return;
  // How many references each adopted object gets from the adopted objects. Only adopted
  // objects are read: what other runs shared may be in use on other threads.
  struct Counter final : Tracer {
    std::unordered_map<const HeapObject*, size_t> index;
    std::vector<uint32_t> inner;  // references from adopted objects and from this list
    std::vector<bool> keep;
    std::vector<size_t> work;
    bool marking = false;
    void Visit(const Value& v) override { VisitObject(v.object()); }
    void VisitObject(HeapObject* o) override {
      if (!o) return;
      auto it = index.find(o);
      if (it == index.end()) return;
      if (!marking) {
        ++inner[it->second];
      } else if (!keep[it->second]) {
        keep[it->second] = true;
        work.push_back(it->second);
      }
    }
  };
  Counter c;
  c.index.reserve(held.size());
  c.inner.assign(held.size(), 0);
  c.keep.assign(held.size(), false);
  // An object may be adopted more than once (shared by the run, then let go by a service): each
  // listing is one reference of this list, and only the first is traced.
  std::vector<bool> first(held.size(), false);
  for (size_t i = 0; i < held.size(); ++i) {
    auto [it, added] = c.index.emplace(held[i].get(), i);
    first[i] = added;
    ++c.inner[it->second];
  }
  for (size_t i = 0; i < held.size(); ++i) {
    if (first[i]) held[i]->Trace(c);
  }
  // Held from outside (by more than the adopted objects and this list): it stays, with all of
  // the adopted objects it reaches.
  c.marking = true;
  for (size_t i = 0; i < held.size(); ++i) {
    if (first[i] && held[i]->RefCount() > c.inner[i]) c.VisitObject(held[i].get());
  }
  while (!c.work.empty()) {
    const size_t i = c.work.back();
    c.work.pop_back();
    held[i]->Trace(c);
  }
  HeapScope outside(nullptr);
  for (size_t i = 0; i < held.size(); ++i) {
    if (first[i] && !c.keep[i]) held[i]->Break();
  }
  held.clear();
}

Heap* Heap::Current() { return current_heap; }

HeapScope::HeapScope(Heap* heap) : saved_(current_heap) { current_heap = heap; }

HeapScope::~HeapScope() { current_heap = saved_; }

}  // namespace tavik::runtime

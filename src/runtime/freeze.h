#pragma once

#include <vector>

#include "runtime/heap.h"
#include "runtime/value.h"

namespace tavik::runtime {

// Freezes a value built for sharing between concurrent requests (services.once): every array and
// object reachable through arrays and objects refuses changes made by scripts from now on
// (instances and what only they reach stay changeable). Already frozen containers are not
// visited again, so values that hold themselves terminate. Everything reachable is also made
// safe to hold from several threads and outlives its run (ShareValue, heap.h).
void FreezeValue(const Value& v);

// Stores into a container that several threads may hold (a shared instance's fields, an array
// or object reached through one) share what they store: it leaves the storing run's heap, which
// would empty it when that run ends, and is counted atomically from then on.
inline void ShareInto(const HeapObject& container, const Value& v) {
  if (container.Shared()) [[unlikely]] {
    ShareValue(v);
  }
}

// Empties the arrays and objects reachable from `v` through arrays and objects: for a copy that
// nothing but its last holder can reach any more, so that its cycles give their memory back.
void BreakContainers(const Value& v);

// For a shared value let go while requests may run (a service's value replaced or deleted): the
// run current on this thread holds the shared objects `v` reaches until it ends, when its
// Heap::CollectShared empties those that nothing else holds then. Without a current run it only
// drops `v` (the caller collects, as CloseServices does).
void LetGoShared(Value v);

// For shared values let go while no request runs: empties the shared objects reachable from
// `roots` that nothing holds but the roots and each other (a closure kept in the object it
// closes over, say), so that their cycles give their memory back. Objects something else still
// holds, and all they reach, stay whole.
void CollectShared(std::vector<Value> roots);

}  // namespace tavik::runtime

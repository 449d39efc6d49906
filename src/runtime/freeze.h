#pragma once

#include "runtime/value.h"

namespace tavik::runtime {

// Freezes a value built for sharing between concurrent requests (services.once): every array and
// object reachable through arrays and objects refuses changes made by scripts from now on
// (instances and what only they reach stay changeable). Already frozen containers are not
// visited again, so values that hold themselves terminate. Everything reachable is also made
// safe to hold from several threads and outlives its run (ShareValue, heap.h).
void FreezeValue(const Value& v);

}  // namespace tavik::runtime

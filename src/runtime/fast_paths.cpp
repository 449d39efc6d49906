#include "runtime/fast_paths.h"

#include <atomic>

namespace tavik::runtime {

namespace {
std::atomic<bool> fast_paths{true};
}  // namespace

bool FastPathsOn() { return fast_paths.load(std::memory_order_relaxed); }
void SetFastPathsForTesting(bool on) { fast_paths.store(on, std::memory_order_relaxed); }

}  // namespace tavik::runtime

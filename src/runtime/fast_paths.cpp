#include "runtime/fast_paths.h"

#include <atomic>
#include <cstdlib>
#include <string_view>

namespace tavik::runtime {

namespace {

// TAVIK_FAST_PATHS=off starts the process with them off, the built program included: the test
// command runs every suite that runs scripts once more that way.
bool OnFromEnvironment() {
  const char* v = std::getenv("TAVIK_FAST_PATHS");
  return v == nullptr || std::string_view(v) != "off";
}

std::atomic<bool> fast_paths{OnFromEnvironment()};

}  // namespace

bool FastPathsOn() { return fast_paths.load(std::memory_order_relaxed); }
void SetFastPathsForTesting(bool on) { fast_paths.store(on, std::memory_order_relaxed); }

}  // namespace tavik::runtime

/*
 * Swaps the list out under the mutex, so a running clean-up can call Add without deadlock.
 */
#include "runtime/cleanup.h"

#include <utility>

namespace tavik::runtime {

void CleanupList::Add(Cleanup fn) {
  std::lock_guard lock(mu_);
  fns_.push_back(std::move(fn));
}

std::vector<Cleanup> CleanupList::Take() {
  std::lock_guard lock(mu_);
  return std::exchange(fns_, {});
}

void CleanupList::Run() {
  std::vector<Cleanup> fns = Take();
  for (auto it = fns.rbegin(); it != fns.rend(); ++it) {
    // Calling an empty std::function would throw std::bad_function_call.
    if (*it) (*it)();
  }
}

}  // namespace tavik::runtime

/*
 * Turns abseil's mutex deadlock detection off through one process-wide call.
 */
#include "kovra/pb/grpc_locks.h"

#include <absl/synchronization/mutex.h>

namespace kovra::pb {

void SkipLockOrderChecks() { absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore); }

}  // namespace kovra::pb

#pragma once

#include <chrono>
#include <optional>
#include <stop_token>

#include "base/error.h"

namespace kovra {

// The caller's deadline and cancellation, carried through a script run.
struct Context {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> deadline;
  std::stop_token stop;

  // Why the context has ended, or no error while it is alive.
  tavik::base::Error Err() const;
  // A copy that also ends after `d` (an earlier deadline stays).
  Context WithTimeout(Clock::duration d) const;
};

// The errors of an ended context.
const tavik::base::Error& ErrDeadlineExceeded();
const tavik::base::Error& ErrCanceled();

}  // namespace kovra

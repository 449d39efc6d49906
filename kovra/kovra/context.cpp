/*
 * Deadline and cancellation are polled: nothing fires when time runs out, so running code must
 * call Err() to notice.
 */
#include "kovra/kovra/context.h"

#include "kovra/storage/errors.h"

namespace kovra {

const tavik::base::Error& ErrDeadlineExceeded() {
  static const tavik::base::Error e = storage::Sentinel("context deadline exceeded");
  return e;
}

const tavik::base::Error& ErrCanceled() {
  static const tavik::base::Error e = storage::Sentinel("context canceled");
  return e;
}

tavik::base::Error Context::Err() const {
  // Tested first, so a context both canceled and past its deadline reports ErrCanceled.
  if (stop.stop_requested()) return ErrCanceled();
  if (deadline && Clock::now() >= *deadline) return ErrDeadlineExceeded();
  return {};
}

Context Context::WithTimeout(Clock::duration d) const {
  Context c = *this;
  auto end = Clock::now() + d;
  // With 5s left, a `d` of 10s changes nothing, while 2s shortens the copy's deadline.
  if (!c.deadline || end < *c.deadline) c.deadline = end;
  return c;
}

}  // namespace kovra

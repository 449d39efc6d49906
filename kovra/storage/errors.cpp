/*
 * Gives errors an identity and an errno that survive wrapping: Sentinel and PathError attach a
 * detail object, Is follows the chain of causes comparing detail addresses, and ErrnoOf reads the
 * code back.
 */
#include "kovra/storage/errors.h"

#include <cstring>
#include <memory>

namespace kovra::storage {

namespace {

struct SentinelMark : tavik::base::ErrorDetail {};

struct OsErrno : tavik::base::ErrorDetail {
  explicit OsErrno(int e) : code(e) {}
  int code;
};

}  // namespace

Error Sentinel(std::string message) {
  return Error(std::move(message), std::make_shared<const SentinelMark>());
}

bool Is(const Error& err, const Error& target) {
  const auto* mark = target.Detail().get();
  // Without a detail there is no identity to compare, so such a target matches nothing, not even
  // itself.
  if (mark == nullptr) return false;
  for (const Error* e = &err; e->IsError(); e = &e->Cause()) {
    if (e->Detail().get() == mark) return true;
  }
  return false;
}

Error PathError(std::string_view op, std::string_view path, int err) {
  std::string msg = Errorf("%s %s: %s", op, path, std::strerror(err)).Message();
  return Error(std::move(msg), std::make_shared<const OsErrno>(err));
}

int ErrnoOf(const Error& err) {
  const auto* d = err.As<OsErrno>();
  return d ? d->code : 0;
}

}  // namespace kovra::storage

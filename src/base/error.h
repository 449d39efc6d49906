#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace tavik::base {

// Extra, typed facts an error may carry (a position, a kind, a list); found again with As<T>().
struct ErrorDetail {
  virtual ~ErrorDetail() = default;
};

// A failure as a value: a message, an optional wrapped cause and an optional typed detail.
// Cheap to copy (shared, immutable representation).
class Error {
 public:
  Error() = default;  // "no error"
  explicit Error(std::string message);
  Error(std::string message, Error cause);
  Error(std::string message, std::shared_ptr<const ErrorDetail> detail, Error cause = Error());

  // True when this holds an error.
  explicit operator bool() const { return rep_ != nullptr; }
  bool IsError() const { return rep_ != nullptr; }

  const std::string& Message() const;
  // The wrapped cause, or an empty Error.
  const Error& Cause() const;
  const std::shared_ptr<const ErrorDetail>& Detail() const;

  // The first detail of type T along the chain of causes, or nullptr.
  template <class T>
  const T* As() const;

 private:
  struct Rep;
  std::shared_ptr<const Rep> rep_;
};

struct Error::Rep {
  std::string message;
  std::shared_ptr<const ErrorDetail> detail;
  Error cause;
};

template <class T>
const T* Error::As() const {
  for (const Error* e = this; e->rep_; e = &e->rep_->cause) {
    if (auto* d = dynamic_cast<const T*>(e->rep_->detail.get())) return d;
  }
  return nullptr;
}

}  // namespace tavik::base

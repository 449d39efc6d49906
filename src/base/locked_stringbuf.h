#pragma once

#include <mutex>
#include <sstream>
#include <string>

namespace tavik::base {

// A string buffer that one thread may read while others write through a stream over it (tests
// that watch what a running engine or follower prints).
class LockedStringBuf : public std::stringbuf {
 public:
  std::string Text() {
    std::lock_guard l(mu_);
    return str();
  }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard l(mu_);
    return std::stringbuf::xsputn(s, n);
  }
  int_type overflow(int_type c) override {
    std::lock_guard l(mu_);
    return std::stringbuf::overflow(c);
  }

 private:
  std::recursive_mutex mu_;  // xsputn may call overflow
};

}  // namespace tavik::base

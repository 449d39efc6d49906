#pragma once

#include <mutex>
#include <ostream>
#include <streambuf>

namespace tavik::base {

// An unbuffered output stream over a file descriptor it does not own: every write goes to the
// descriptor at once, under a lock, so lines written from several threads stay whole and
// nothing is lost when the process ends abruptly.
class FdOStream : public std::ostream {
 public:
  explicit FdOStream(int fd);

 private:
  class Buf : public std::streambuf {
   public:
    explicit Buf(int fd) : fd_(fd) {}

   protected:
    int_type overflow(int_type ch) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;

   private:
    bool WriteAll(const char* s, size_t n);
    int fd_;
    std::mutex mu_;
  };
  Buf buf_;
};

}  // namespace tavik::base

/*
 * Sends stream output straight to a file descriptor with write(2), one locked call per buffer
 * operation.
 */
#include "base/fdstream.h"

#include <unistd.h>

#include <cerrno>

namespace tavik::base {

// The base is built before buf_, so it starts with no buffer; rdbuf then attaches buf_ and clears
// the error state.
FdOStream::FdOStream(int fd) : std::ostream(nullptr), buf_(fd) { rdbuf(&buf_); }

bool FdOStream::Buf::WriteAll(const char* s, size_t n) {
  std::lock_guard lock(mu_);
  while (n > 0) {
    ssize_t w = ::write(fd_, s, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // write may accept only part of the data.
    s += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

FdOStream::Buf::int_type FdOStream::Buf::overflow(int_type ch) {
  if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
  const char c = traits_type::to_char_type(ch);
  return WriteAll(&c, 1) ? ch : traits_type::eof();
}

std::streamsize FdOStream::Buf::xsputn(const char* s, std::streamsize n) {
  return WriteAll(s, static_cast<size_t>(n)) ? n : 0;
}

}  // namespace tavik::base

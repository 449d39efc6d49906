/*
 * Compresses a whole buffer in memory into one gzip stream, with an owner object that frees the
 * zlib state on return or exception.
 */
#include "httpserver/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <stdexcept>

namespace tavik::httpserver {

namespace {

// Owns one deflate stream.
class Deflater {
 public:
  Deflater() {
    // 15 window bits + 16 asks zlib for the gzip wrapper.
    if (deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
      throw std::bad_alloc();
    }
  }
  ~Deflater() { deflateEnd(&z_); }
  // zlib's internal state points back to its z_stream, and a copy would also end the same stream
  // twice.
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  z_stream* get() { return &z_; }

 private:
  z_stream z_{};
};

}  // namespace

std::string GzipCompress(std::string_view data) {
  Deflater d;
  z_stream* z = d.get();
  // zlib counts in 32 bits: feed the input in pieces below that.
  constexpr size_t kPiece = size_t{1} << 30;
  std::string out;
  out.reserve(deflateBound(z, data.size()));
  unsigned char chunk[16384];
  size_t offset = 0;
  int flush = Z_NO_FLUSH;
  do {
    const size_t piece = std::min(data.size() - offset, kPiece);
    z->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + offset));
    z->avail_in = static_cast<uInt>(piece);
    offset += piece;
    // Empty input finishes on the first pass, so it still yields a complete gzip stream.
    flush = offset == data.size() ? Z_FINISH : Z_NO_FLUSH;
    do {
      z->next_out = chunk;
      z->avail_out = sizeof chunk;
      // Z_BUF_ERROR is let through: it only means that no progress was possible, as when the
      // previous call exactly filled the chunk.
      if (deflate(z, flush) == Z_STREAM_ERROR) throw std::runtime_error("gzip: deflate failed");
      out.append(reinterpret_cast<const char*>(chunk), sizeof chunk - z->avail_out);
    } while (z->avail_out == 0);
  } while (flush != Z_FINISH);
  return out;
}

}  // namespace tavik::httpserver

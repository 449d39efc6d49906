#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tavik::redisclient {

// The five kinds of reply; the numbers are part of the contract.
enum class Kind : int { kNil = 0, kStatus = 1, kInteger = 2, kBulk = 3, kArray = 4 };

// One reply of the server; only the field of its kind is set.
struct Reply {
  Kind kind = Kind::kNil;
  std::string str;           // status line or bulk bytes
  int64_t integer = 0;       // integer reply
  std::vector<Reply> array;  // array elements in the order received

  // The text of a status or bulk, the decimal of an integer, empty otherwise.
  std::string Text() const;
  bool IsNil() const { return kind == Kind::kNil; }
};

// The server's error reply ("-" line): told apart from transport failures by callers.
struct ServerError : base::ErrorDetail {
  std::string msg;
};

// An error whose text is exactly the server's line.
base::Error NewServerError(std::string msg);
// The server's error reply that `err` is, or null for any other failure.
const ServerError* AsServerError(const base::Error& err);

// The largest bulk and array a reply may announce (both inclusive).
inline constexpr int64_t kMaxBulkBytes = 16 * 1024 * 1024;
inline constexpr int64_t kMaxArrayItems = 1024 * 1024;
// The longest line (status, error or number, its CR LF included): no server sends one near it.
inline constexpr size_t kMaxLineBytes = 64 * 1024;
// The most memory one whole reply may claim: its lines, its bulks and every element an array
// announces, as held. Redis itself takes no larger value in one piece.
inline constexpr size_t kMaxReplyBytes = size_t{512} * 1024 * 1024;

// Buffered reading of replies from a byte source. The source fills at most `cap` bytes and
// returns how many it wrote; 0 means the stream has ended.
class ReplyReader {
 public:
  using Source = std::function<base::Result<size_t>(char* buf, size_t cap)>;
  explicit ReplyReader(Source source) : source_(std::move(source)) {}

  // One whole reply. A server error reply is returned as the error (see ServerError) after the
  // reply was read to its end, so the stream stays in step; an error element inside an array
  // does the same once the whole array is read. Any other error leaves the stream in doubt.
  base::Result<Reply> Read();

 private:
  // Refills the empty buffer; an end of stream inside a reply is an unexpected one.
  base::Status Fill(bool within_reply);
  base::Result<std::string> Line();
  base::Result<int64_t> Number();
  // Counts `n` more bytes against the reply's budget.
  base::Status Claim(size_t n);
  base::Status Bytes(std::string& out, size_t n);

  static constexpr size_t kBufferSize = 4096;
  Source source_;
  char buf_[kBufferSize];
  size_t begin_ = 0;
  size_t end_ = 0;
  size_t claimed_ = 0;  // by the reply being read
};

}  // namespace tavik::redisclient

/*
 * Turns the byte stream of a Redis server into Reply values and errors. Read takes one prefix byte
 * at a time and lets Line, Number and Bytes consume what belongs to it, all drawing on one buffer
 * that Fill reloads once it is empty. Limits are checked before memory is taken for what a length
 * announces. Server error lines become errors with a ServerError detail, by which AsServerError
 * tells them from transport and format failures.
 */
#include "redisclient/reply.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>

#include "base/format.h"

namespace tavik::redisclient {

namespace {

// The byte as a single-quoted character literal with escapes, as %q shows one character.
std::string QuoteByte(unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '\a':
      return "'\\a'";
    case '\b':
      return "'\\b'";
    case '\f':
      return "'\\f'";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    case '\v':
      return "'\\v'";
    case '\'':
      return "'\\''";
    case '\\':
      return "'\\\\'";
    default:
      break;
  }
  // Control bytes and DEL are shown in hex, so 0x1b gives '\x1b'.
  if (c < 0x20 || c == 0x7f) return std::string("'\\x") + kHex[c >> 4] + kHex[c & 15] + "'";
  if (c < 0x80) return std::string("'") + static_cast<char>(c) + "'";
  if (c < 0xa1 || c == 0xad) return std::string("'\\u00") + kHex[c >> 4] + kHex[c & 15] + "'";
  // Latin-1 letters and signs are printable: the character in UTF-8.
  return std::string("'") + static_cast<char>(0xc0 | (c >> 6)) +
         static_cast<char>(0x80 | (c & 0x3f)) + "'";
}

// integer = ["+" | "-"] digit {digit}
bool ParseInt(std::string_view s, int64_t& out) {
  const char* first = s.data();
  const char* last = first + s.size();
  const bool plus = first != last && *first == '+';
  if (plus) ++first;  // from_chars takes a minus sign only
  // Refuses an empty number, a lone plus and a doubled sign. Without the last test "+-1" would
  // lose its plus and be read as -1.
  if (first == last || *first == '+' || (plus && *first == '-')) return false;
  auto [ptr, ec] = std::from_chars(first, last, out);
  // Both halves are needed: 9223372036854775808 fails with a range error, while "1x" parses as 1
  // and is caught only because the end was not reached.
  return ec == std::errc() && ptr == last;
}

}  // namespace

std::string Reply::Text() const {
  switch (kind) {
    case Kind::kStatus:
    case Kind::kBulk:
      return str;
    case Kind::kInteger:
      return std::to_string(integer);
    default:
      return {};
  }
}

base::Error NewServerError(std::string msg) {
  auto detail = std::make_shared<ServerError>();
  // Copied here because msg is moved into the error's own text on the next line.
  detail->msg = msg;
  return base::Error(std::move(msg), std::move(detail));
}

const ServerError* AsServerError(const base::Error& err) {
  // Null both for an error without a detail and for one whose detail is of another type.
  return dynamic_cast<const ServerError*>(err.Detail().get());
}

// To be called only when every buffered byte has been used, because the positions are reset first.
// The two end-of-stream texts differ so that a caller can tell a stream that stopped between
// replies from one cut off inside a reply.
base::Status ReplyReader::Fill(bool within_reply) {
  begin_ = end_ = 0;
  base::Result<size_t> n = source_(buf_, kBufferSize);
  if (!n) return n.error();
  if (*n == 0) return base::Error(within_reply ? "unexpected EOF" : "EOF");
  end_ = *n;
  return {};
}

// line = {byte} LF, then every trailing CR and LF removed
base::Result<std::string> ReplyReader::Line() {
  std::string line;
  for (;;) {
    if (begin_ == end_) {
      if (auto st = Fill(true); !st) return st.error();
    }
    const char* from = buf_ + begin_;
    const auto* lf = static_cast<const char*>(std::memchr(from, '\n', end_ - begin_));
    const size_t n = lf ? static_cast<size_t>(lf - from) + 1 : end_ - begin_;
    // Checked before appending, so a line without an end cannot grow past the limit. The count
    // includes CR and LF but not the prefix byte, which Read has already taken.
    if (line.size() + n > kMaxLineBytes) {
      return base::Errorf("redis satiri cok uzun: %d bayttan fazla", kMaxLineBytes);
    }
    line.append(from, n);
    begin_ += n;
    if (lf) break;
  }
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  return line;
}

base::Status ReplyReader::Claim(size_t n) {
  // claimed_ never exceeds the budget, so the subtraction cannot wrap. A refused claim leaves the
  // count as it was, and the message names the total it would have reached.
  if (n > kMaxReplyBytes - claimed_) {
    return base::Errorf("redis yaniti cok buyuk: %d bayt", claimed_ + n);
  }
  claimed_ += n;
  return {};
}

base::Result<int64_t> ReplyReader::Number() {
  base::Result<std::string> line = Line();
  if (!line) return line.error();
  int64_t v = 0;
  if (!ParseInt(*line, v)) return base::Errorf("gecersiz RESP sayisi: %q", *line);
  return v;
}

// bulk body = n bytes, then two bytes that are not examined
base::Status ReplyReader::Bytes(std::string& out, size_t n) {
  // The two closing bytes are read into the value as well and cut off at the end: for a bulk of 3,
  // five bytes are read and three remain.
  const size_t total = n + 2;
  out.resize(total);
  size_t have = std::min(total, end_ - begin_);
  std::memcpy(out.data(), buf_ + begin_, have);
  begin_ += have;
  while (have < total) {
    const size_t want = total - have;
    // The buffer is empty whenever this loop runs, so reading past it keeps the bytes in order.
    // The request is no larger than the rest of this value and cannot take bytes of the next
    // reply.
    if (want >= kBufferSize) {  // large rest: straight into the value, past the buffer
      base::Result<size_t> got = source_(out.data() + have, want);
      if (!got) return got.error();
      if (*got == 0) return base::Error("unexpected EOF");
      have += *got;
      continue;
    }
    // A short rest goes through the buffer, which may also pick up the start of the next reply;
    // those bytes stay there for later.
    if (auto st = Fill(true); !st) return st.error();
    const size_t take = std::min(want, end_ - begin_);
    std::memcpy(out.data() + have, buf_ + begin_, take);
    begin_ += take;
    have += take;
  }
  out.resize(n);
  return {};
}

// reply = "+" line | "-" line | ":" integer | "$" integer [bytes CRLF] | "*" integer {reply}
base::Result<Reply> ReplyReader::Read() {
  // Nested arrays are read with a stack of their own, so a deep reply cannot exhaust ours.
  struct Frame {
    // Points into the parent's vector. That vector grows only after this frame has been popped, so
    // the pointer is not left dangling by a reallocation.
    Reply* array;
    int64_t remaining;
  };
  claimed_ = 0;
  Reply root;
  std::vector<Frame> open;
  base::Error first_error;  // an error element: the rest of the reply is still read
  Reply* slot = &root;
  for (;;) {
    if (begin_ == end_) {
      // Only before the first byte of a reply is slot still the root, so only there does the end
      // of the stream count as a plain EOF.
      if (auto st = Fill(slot != &root); !st) return st.error();
    }
    const auto type = static_cast<unsigned char>(buf_[begin_++]);
    switch (type) {
      case '+': {
        base::Result<std::string> line = Line();
        if (!line) return line.error();
        if (auto st = Claim(line->size()); !st) return st.error();
        slot->kind = Kind::kStatus;
        slot->str = std::move(*line);
        break;
      }
      case '-': {
        base::Result<std::string> line = Line();
        if (!line) return line.error();
        // The first error wins and later ones are dropped. The slot stays nil, which nobody sees
        // because the whole reply gives way to the error.
        if (!first_error) first_error = NewServerError(std::move(*line));
        break;
      }
      case ':': {
        base::Result<int64_t> v = Number();
        if (!v) return v.error();
        slot->kind = Kind::kInteger;
        slot->integer = *v;
        break;
      }
      case '$': {
        base::Result<int64_t> n = Number();
        if (!n) return n.error();
        // Any negative length means nil, which is what the slot already holds.
        if (*n < 0) break;
        if (*n > kMaxBulkBytes) return base::Errorf("redis yaniti cok buyuk: %d bayt", *n);
        if (auto st = Claim(static_cast<size_t>(*n)); !st) return st.error();
        if (auto st = Bytes(slot->str, static_cast<size_t>(*n)); !st) return st.error();
        slot->kind = Kind::kBulk;
        break;
      }
      case '*': {
        base::Result<int64_t> n = Number();
        if (!n) return n.error();
        if (*n < 0) break;
        if (*n > kMaxArrayItems) return base::Errorf("redis dizisi cok uzun: %d oge", *n);
        // The elements are charged when announced, before they arrive, so nested arrays run into
        // the budget after a few headers.
        if (auto st = Claim(static_cast<size_t>(*n) * sizeof(Reply)); !st) return st.error();
        slot->kind = Kind::kArray;
        // Room for at most 1024 elements is set aside up front; a longer array grows as its
        // elements really come in.
        slot->array.reserve(static_cast<size_t>(std::min<int64_t>(*n, 1024)));
        open.push_back({slot, *n});
        break;
      }
      default:
        return base::Errorf("beklenmeyen RESP on eki: %s", QuoteByte(type));
    }
    // The next element goes into the innermost array that still expects one.
    slot = nullptr;
    // Finished arrays are popped first, an empty one at once. For "*2 *2 :1 $-1 *0" the nil
    // completes the inner array, the outer one then gets its second slot, and the empty array in
    // it ends the reply.
    while (!open.empty()) {
      Frame& f = open.back();
      if (f.remaining == 0) {
        open.pop_back();
        continue;
      }
      --f.remaining;
      slot = &f.array->array.emplace_back();
      break;
    }
    if (!slot) break;
  }
  if (first_error) return first_error;
  return root;
}

}  // namespace tavik::redisclient

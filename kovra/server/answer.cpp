/*
 * Encodes the answer to a statement directly in the protobuf wire format, appending to one buffer.
 * Start empties the buffer and so must come first; the message, columns and rows follow, and
 * Finish adds the closing fields. A nested message is preceded by its length, so a row is measured
 * in full before it is written, and the size and write code must agree byte for byte. Zero
 * numbers, a false flag and an empty message are left out, as a reader takes them as defaults.
 */
#include "kovra/server/answer.h"

#include <bit>
#include <cstring>
#include <type_traits>
#include <variant>

namespace kovra::server {

namespace {

// Field tags of ExecResponse, Row and Value: number << 3 | wire type (0 varint, 1 fixed
// 64 bits, 2 length-delimited).
constexpr uint8_t kStatement = 1 << 3 | 0;
// Field numbers up to 15 fit a one-byte tag (here 2 << 3 | 2 is 18), and the size sums and single
// push_back calls rely on that.
constexpr uint8_t kMessage = 2 << 3 | 2;
constexpr uint8_t kColumns = 3 << 3 | 2;
constexpr uint8_t kRows = 4 << 3 | 2;
constexpr uint8_t kRowsAffected = 5 << 3 | 0;
constexpr uint8_t kLast = 6 << 3 | 0;
constexpr uint8_t kCells = 1 << 3 | 2;
constexpr uint8_t kValues = 2 << 3 | 2;
constexpr uint8_t kNull = 1 << 3 | 0;
constexpr uint8_t kInt = 2 << 3 | 0;
constexpr uint8_t kFloat = 3 << 3 | 1;
constexpr uint8_t kText = 4 << 3 | 2;
constexpr uint8_t kBool = 5 << 3 | 0;

// Seven bits go in each byte: 300 has 9 bits, and (9 + 6) / 7 gives 2. Zero has bit width 0 but
// still takes a byte, which the first branch covers.
size_t VarintSize(uint64_t v) { return v < 128 ? 1 : (std::bit_width(v) + 6) / 7; }

// Low seven bits go first, with the high bit set on each byte but the last: 300 becomes AC 02.
void Varint(std::string& out, uint64_t v) {
  while (v >= 128) {
    out.push_back(static_cast<char>(v | 128));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// A signed field travels as its 64-bit two's complement: a negative one takes ten bytes.
uint64_t Signed(int64_t v) { return static_cast<uint64_t>(v); }

// Tag byte, length, then content: 3 bytes of text take 1 + 1 + 3 = 5.
size_t DelimitedSize(size_t n) { return 1 + VarintSize(n) + n; }

void Delimited(std::string& out, uint8_t tag, std::string_view bytes) {
  out.push_back(static_cast<char>(tag));
  Varint(out, bytes.size());
  out.append(bytes);
}

// A value as the message Value: its kind, never left out even when zero.
struct ValueOf {
  // Both members are references, so a ValueOf must not outlive the row it was made from.
  const query::Cell& cell;
  const std::string& text;  // the cell's text, for an unsigned integer past int64

  // Reduces the cell to null, bool, int64, double or text before calling f. Size and Write both go
  // through it, so they cannot choose different kinds for one cell.
  template <class F>
  auto Visit(F f) const {
    return std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, uint64_t>) {
            if (x <= static_cast<uint64_t>(INT64_MAX)) return f(static_cast<int64_t>(x));
            return f(std::string_view(text));
          } else if constexpr (std::is_same_v<T, std::string>) {
            return f(std::string_view(x));
          } else {
            return f(x);
          }
        },
        cell);
  }

  size_t Size() const {
    return Visit([](const auto& x) -> size_t {
      using T = std::decay_t<decltype(x)>;
      if constexpr (std::is_same_v<T, int64_t>) return 1 + VarintSize(Signed(x));
      // One tag byte and eight fixed bytes.
      if constexpr (std::is_same_v<T, double>) return 9;
      if constexpr (std::is_same_v<T, std::string_view>) return DelimitedSize(x.size());
      return 2;  // null, bool
    });
  }

  void Write(std::string& out) const {
    Visit([&](const auto& x) {
      using T = std::decay_t<decltype(x)>;
      if constexpr (std::is_same_v<T, std::monostate>) {
        out.push_back(static_cast<char>(kNull));
        out.push_back(1);
      } else if constexpr (std::is_same_v<T, bool>) {
        out.push_back(static_cast<char>(kBool));
        out.push_back(x ? 1 : 0);
      } else if constexpr (std::is_same_v<T, int64_t>) {
        out.push_back(static_cast<char>(kInt));
        Varint(out, Signed(x));
      } else if constexpr (std::is_same_v<T, double>) {
        out.push_back(static_cast<char>(kFloat));
        const uint64_t bits = std::bit_cast<uint64_t>(x);
        // Lowest byte first, as fixed 64-bit fields require, whatever the byte order of the host.
        for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(bits >> (8 * i)));
      } else {
        Delimited(out, kText, x);
      }
    });
  }
};

}  // namespace

void PieceWriter::Start(int32_t statement) {
  out_.clear();
  if (statement != 0) {
    out_.push_back(static_cast<char>(kStatement));
    Varint(out_, Signed(statement));
  }
}

void PieceWriter::Message(std::string_view text) {
  if (!text.empty()) Delimited(out_, kMessage, text);
}

void PieceWriter::Column(std::string_view name) { Delimited(out_, kColumns, name); }

// With values given, cells must have at least as many entries, since cells[i] supplies the text
// for value i.
void PieceWriter::Row(const std::vector<std::string>& cells,
                      const std::vector<query::Cell>* values) {
  size_t size = 0;
  for (const auto& c : cells) size += DelimitedSize(c.size());
  if (values) {
    for (size_t i = 0; i < values->size(); ++i) {
      // A value is nested twice, so its own size is wrapped again: a null takes 2 bytes inside and
      // 4 in the row.
      size += DelimitedSize(ValueOf{(*values)[i], cells[i]}.Size());
    }
  }
  out_.push_back(static_cast<char>(kRows));
  Varint(out_, size);
  out_.reserve(out_.size() + size);
  for (const auto& c : cells) Delimited(out_, kCells, c);
  if (!values) return;
  for (size_t i = 0; i < values->size(); ++i) {
    const ValueOf v{(*values)[i], cells[i]};
    out_.push_back(static_cast<char>(kValues));
    // This length must equal what Write appends next, or a reader would lose its place in the rest
    // of the row.
    Varint(out_, v.Size());
    v.Write(out_);
  }
}

void PieceWriter::Finish(int64_t rows_affected, bool last) {
  if (rows_affected != 0) {
    out_.push_back(static_cast<char>(kRowsAffected));
    Varint(out_, Signed(rows_affected));
  }
  if (last) {
    out_.push_back(static_cast<char>(kLast));
    out_.push_back(1);
  }
}

}  // namespace kovra::server

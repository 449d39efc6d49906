// The protobuf wire format, as far as an Exec answer's three messages need it.
#include "kovra/client/piece.h"

#include <bit>
#include <cstring>

namespace kovra::client {

namespace {

enum WireType : uint32_t { kVarint = 0, kFixed64 = 1, kLen = 2, kStartGroup = 3, kEndGroup = 4, kFixed32 = 5 };

// How deep messages and groups may nest below a piece, as the protobuf parser allows: a row is
// one level down, its values two, and each group one more.
constexpr int kDepth = 100;

class Reader {
 public:
  explicit Reader(std::string_view in) : p_(in.data()), end_(in.data() + in.size()) {}

  bool Done() const { return p_ == end_; }

  // varint = { byte with the high bit set } byte ; at most ten bytes
  bool Varint(uint64_t* v) {
    uint64_t out = 0;
    for (int shift = 0; shift < 70; shift += 7) {
      if (p_ == end_) return false;
      const auto b = static_cast<uint8_t>(*p_++);
      out |= static_cast<uint64_t>(b & 0x7f) << shift;  // past bit 63 is dropped, as protobuf does
      if (!(b & 0x80)) {
        *v = out;
        return true;
      }
    }
    return false;
  }

  // tag = varint (field number << 3 | wire type) of at most five bytes, kept to 32 bits as
  // protobuf keeps it; field number 0 does not exist
  bool Tag(uint32_t* field, WireType* type) {
    uint32_t t = 0;
    for (int i = 0;; ++i) {
      if (p_ == end_ || i == 5) return false;
      const auto b = static_cast<uint8_t>(*p_++);
      t |= static_cast<uint32_t>(b & 0x7f) << (7 * i);
      if (!(b & 0x80)) break;
    }
    if ((t >> 3) == 0) return false;
    *field = t >> 3;
    *type = static_cast<WireType>(t & 7);
    return true;
  }

  // length-delimited = varint length, that many bytes
  bool Len(std::string_view* v) {
    uint64_t n;
    if (!Varint(&n) || n > static_cast<uint64_t>(end_ - p_)) return false;
    *v = std::string_view(p_, static_cast<size_t>(n));
    p_ += n;
    return true;
  }

  bool Fixed(size_t n, uint64_t* v) {
    if (static_cast<size_t>(end_ - p_) < n) return false;
    uint64_t out = 0;
    std::memcpy(&out, p_, n);  // little-endian on every machine this builds for
    p_ += n;
    *v = out;
    return true;
  }

  // Skips the value of a field not read, `depth` levels of nesting left; a group runs to its
  // own end tag.
  bool Skip(uint32_t field, WireType type, int depth) {
    uint64_t ignored;
    std::string_view skipped;
    switch (type) {
      case kVarint:
        return Varint(&ignored);
      case kFixed64:
        return Fixed(8, &ignored);
      case kLen:
        return Len(&skipped);
      case kFixed32:
        return Fixed(4, &ignored);
      case kStartGroup:
        if (depth == 0) return false;
        for (;;) {
          uint32_t f;
          WireType t;
          if (!Tag(&f, &t)) return false;
          if (t == kEndGroup) return f == field;
          if (!Skip(f, t, depth - 1)) return false;
        }
      default:  // an end tag with no group open, or wire types 6 and 7
        return false;
    }
  }

 private:
  const char* p_;
  const char* end_;
};

bool ReadValue(std::string_view wire, ValueView& v) {
  v = ValueView();
  Reader r(wire);
  while (!r.Done()) {
    uint32_t field;
    WireType type;
    if (!r.Tag(&field, &type)) return false;
    uint64_t x;
    const bool varint = type == kVarint;
    if (field == 1 && varint) {
      if (!r.Varint(&x)) return false;
      v.kind = kovra::v1::Value::kNull;
    } else if (field == 2 && varint) {
      if (!r.Varint(&x)) return false;
      v.kind = kovra::v1::Value::kInt;
      v.i = static_cast<int64_t>(x);
    } else if (field == 3 && type == kFixed64) {
      if (!r.Fixed(8, &x)) return false;
      v.kind = kovra::v1::Value::kFloat;
      v.f = std::bit_cast<double>(x);
    } else if (field == 4 && type == kLen) {
      if (!r.Len(&v.s)) return false;
      v.kind = kovra::v1::Value::kText;
    } else if (field == 5 && varint) {
      if (!r.Varint(&x)) return false;
      v.kind = kovra::v1::Value::kBool;
      v.b = x != 0;
    } else if (field == 6 && type == kLen) {
      if (!r.Len(&v.s)) return false;
      v.kind = kovra::v1::Value::kBytes;
    } else if (!r.Skip(field, type, kDepth - 2)) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool ReadRow(std::string_view wire, RowView& out) {
  out.cells.clear();
  out.values.clear();
  Reader r(wire);
  while (!r.Done()) {
    uint32_t field;
    WireType type;
    if (!r.Tag(&field, &type)) return false;
    std::string_view v;
    if (field == 1 && type == kLen) {
      if (!r.Len(&v)) return false;
      out.cells.push_back(v);
    } else if (field == 2 && type == kLen) {
      if (!r.Len(&v) || !ReadValue(v, out.values.emplace_back())) return false;
    } else if (!r.Skip(field, type, kDepth - 1)) {
      return false;
    }
  }
  return true;
}

bool ReadPiece(std::string_view wire, PieceView& out) {
  out.statement = 0;
  out.message = {};
  out.columns.clear();
  out.rows.clear();
  out.rows_affected = 0;
  out.last = false;
  Reader r(wire);
  while (!r.Done()) {
    uint32_t field;
    WireType type;
    if (!r.Tag(&field, &type)) return false;
    uint64_t x;
    std::string_view v;
    const bool varint = type == kVarint;
    if (field == 1 && varint) {
      if (!r.Varint(&x)) return false;
      out.statement = static_cast<int32_t>(x);
    } else if (field == 2 && type == kLen) {
      if (!r.Len(&out.message)) return false;
    } else if (field == 3 && type == kLen) {
      if (!r.Len(&v)) return false;
      out.columns.push_back(v);
    } else if (field == 4 && type == kLen) {
      if (!r.Len(&v)) return false;
      out.rows.push_back(v);
    } else if (field == 5 && varint) {
      if (!r.Varint(&x)) return false;
      out.rows_affected = static_cast<int64_t>(x);
    } else if (field == 6 && varint) {
      if (!r.Varint(&x)) return false;
      out.last = x != 0;
    } else if (!r.Skip(field, type, kDepth)) {
      return false;
    }
  }
  return true;
}

}  // namespace kovra::client

#include "kovra/client/piece.h"

#include <gtest/gtest.h>

#include <bit>
#include <random>
#include <string>

#include "kovra/client/wire.h"

namespace kovra::client {
namespace {

// A small encoder of the wire format, to write what the protobuf serializer never does: fields
// out of order or twice, unknown fields and groups, known numbers with another wire type.
struct Enc {
  std::string out;
  void Var(uint64_t x) {
    do {
      out.push_back(static_cast<char>((x & 0x7f) | (x > 0x7f ? 0x80 : 0)));
      x >>= 7;
    } while (x);
  }
  void Tag(uint32_t field, uint32_t type) { Var(uint64_t{field} << 3 | type); }
  void VarField(uint32_t f, uint64_t x) {
    Tag(f, 0);
    Var(x);
  }
  void LenField(uint32_t f, const std::string& bytes) {
    Tag(f, 2);
    Var(bytes.size());
    out += bytes;
  }
  void Fixed64Field(uint32_t f, uint64_t x) {
    Tag(f, 1);
    out.append(reinterpret_cast<const char*>(&x), 8);
  }
};

class Gen {
 public:
  explicit Gen(uint32_t seed) : rng_(seed) {}

  std::string Piece() {
    Enc e;
    for (int i = 0, n = Pick(12); i < n; ++i) {
      switch (Pick(9)) {
        case 0:
          e.VarField(1, Number());
          break;
        case 1:
          e.LenField(2, Text());
          break;
        case 2:
          e.LenField(3, Text());
          break;
        case 3:
        case 4:
          e.LenField(4, Row());
          break;
        case 5:
          e.VarField(5, Number());
          break;
        case 6:
          e.VarField(6, Pick(3));
          break;
        default:
          Unknown(e);
      }
    }
    return e.out;
  }

 private:
  std::string Row() {
    Enc e;
    for (int i = 0, n = Pick(8); i < n; ++i) {
      const int k = Pick(5);
      if (k < 2) e.LenField(1, Text());
      else if (k < 4) e.LenField(2, Value());
      else Unknown(e);
    }
    return e.out;
  }

  std::string Value() {
    Enc e;
    for (int i = 0, n = Pick(4); i < n; ++i) {
      switch (Pick(7)) {
        case 0:
          e.VarField(1, Pick(2));
          break;
        case 1:
          e.VarField(2, Number());
          break;
        case 2:
          e.Fixed64Field(3, std::bit_cast<uint64_t>(std::uniform_real_distribution<double>(-1e9, 1e9)(rng_)));
          break;
        case 3:
          e.LenField(4, Text());
          break;
        case 4:
          e.VarField(5, Pick(3));
          break;
        case 5:
          e.LenField(6, Text());
          break;
        default:
          Unknown(e);
      }
    }
    return e.out;
  }

  // A field the reader must skip: an unknown number of each wire type, a group holding fields
  // and a nested group, or a known number (1 to 6) with a wire type it does not have.
  void Unknown(Enc& e) {
    const bool known = Pick(3) == 0;
    const uint32_t f = known ? 1 + Pick(6) : 20 + Pick(5);
    // No field of these messages is a fixed32 or a group.
    switch (known ? 2 + Pick(2) : Pick(5)) {
      case 0:
        e.LenField(f, Text());
        break;
      case 1:
        e.Fixed64Field(f, Number());
        break;
      case 2:
        e.Tag(f, 5);
        e.out.append("abcd");
        break;
      case 3:
        e.Tag(f, 3);
        e.VarField(f + 1, Number());
        e.Tag(f + 2, 3);
        e.LenField(1, Text());
        e.Tag(f + 2, 4);
        e.Tag(f, 4);
        break;
      default:
        e.VarField(f, Number());
    }
  }

  // Small, large and negative numbers (a negative int32 is ten bytes on the wire).
  uint64_t Number() {
    switch (Pick(3)) {
      case 0:
        return Pick(300);
      case 1:
        return static_cast<uint64_t>(-static_cast<int64_t>(Pick(1000)) - 1);
      default:
        return rng_();
    }
  }

  // ASCII, which the protobuf parser takes as UTF-8 too.
  std::string Text() {
    std::string s(Pick(12), 'a');
    for (auto& c : s) c = static_cast<char>(' ' + Pick(95));
    return s;
  }

  int Pick(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }
  std::mt19937_64 rng_;
};

void ExpectSameValue(const ValueView& got, const kovra::v1::Value& want) {
  ASSERT_EQ(got.kind, want.kind_case());
  switch (want.kind_case()) {
    case kovra::v1::Value::kInt:
      EXPECT_EQ(got.i, want.int_());
      break;
    case kovra::v1::Value::kFloat:
      EXPECT_EQ(std::bit_cast<uint64_t>(got.f), std::bit_cast<uint64_t>(want.float_()));
      break;
    case kovra::v1::Value::kText:
      EXPECT_EQ(got.s, want.text());
      break;
    case kovra::v1::Value::kBool:
      EXPECT_EQ(got.b, want.bool_());
      break;
    case kovra::v1::Value::kBytes:
      EXPECT_EQ(got.s, want.bytes());
      break;
    default:
      break;
  }
}

TEST(Piece, ReadsWhatTheProtobufParserReads) {
  PieceView p;
  RowView row;
  for (uint32_t seed = 0; seed < 3000; ++seed) {
    SCOPED_TRACE(seed);
    const std::string wire = Gen(seed).Piece();
    kovra::v1::ExecResponse want;
    ASSERT_TRUE(want.ParseFromString(wire));
    ASSERT_TRUE(ReadPiece(wire, p));
    EXPECT_EQ(p.statement, want.statement());
    EXPECT_EQ(p.message, want.message());
    EXPECT_EQ(std::vector<std::string>(p.columns.begin(), p.columns.end()),
              std::vector<std::string>(want.columns().begin(), want.columns().end()));
    EXPECT_EQ(p.rows_affected, want.rows_affected());
    EXPECT_EQ(p.last, want.last());
    ASSERT_EQ(p.rows.size(), static_cast<size_t>(want.rows_size()));
    for (size_t r = 0; r < p.rows.size(); ++r) {
      const auto& w = want.rows(static_cast<int>(r));
      ASSERT_TRUE(ReadRow(p.rows[r], row));
      EXPECT_EQ(std::vector<std::string>(row.cells.begin(), row.cells.end()),
                std::vector<std::string>(w.cells().begin(), w.cells().end()));
      ASSERT_EQ(row.values.size(), static_cast<size_t>(w.values_size()));
      for (size_t v = 0; v < row.values.size(); ++v) {
        ExpectSameValue(row.values[v], w.values(static_cast<int>(v)));
      }
    }
  }
}

TEST(Piece, BytesThatAreNoAnswerAreRefusedAsByTheProtobufParser) {
  const std::string cases[] = {
      std::string("\x08", 1),                           // a varint cut short
      std::string("\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 12),  // eleven bytes
      std::string("\x12\x05" "abc", 5),                 // a length past the end
      std::string("\x00\x01", 2),                       // field number 0
      std::string("\x0e\x01", 2),                       // wire type 6
      std::string("\xa3\x01\x08\x01", 4),               // a group never closed
      std::string("\xa3\x01\xac\x01", 4),               // a group closed by another's end
      std::string("\xa4\x01", 2),                       // an end with no group open
      std::string("\x22\x03\x0a\x05" "a", 5),           // a row whose cell runs past it
      std::string("\x22\x04\x12\x02\x22\x05", 6),       // a value whose text runs past it
  };
  for (const auto& wire : cases) {
    SCOPED_TRACE(testing::PrintToString(wire));
    kovra::v1::ExecResponse pb;
    EXPECT_FALSE(pb.ParseFromString(wire));
    PieceView p;
    RowView row;
    bool read = ReadPiece(wire, p);
    for (const auto r : p.rows) read = read && ReadRow(r, row);
    EXPECT_FALSE(read);
    AnswerFolder folder;
    const auto st = folder.Add(std::string_view(wire));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(),
              "kovra client: protocol error: an answer that is not an ExecResponse");
  }
}

// Groups nested `n` deep under field 20, closed again.
std::string Groups(int n) {
  Enc e;
  for (int i = 0; i < n; ++i) e.Tag(20, 3);
  for (int i = 0; i < n; ++i) e.Tag(20, 4);
  return e.out;
}

TEST(Piece, TheEdgesOfTheFormatAreWhereTheProtobufParserPutsThem) {
  struct Case {
    std::string wire;
    bool reads;
  } cases[] = {
      // A five-byte tag past 32 bits keeps its low 32 bits: here field 2^26+9 of wire type 5.
      {std::string("\xcd\xaa\xb5\xa0\x62\x10\xff\xff\x7f", 9), true},
      {std::string("\xcd\xaa\xb5\xa0\xe2\x01\x10\xff\xff\x7f", 10), false},  // six bytes
      {Groups(100), true},
      {Groups(101), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.wire));
    kovra::v1::ExecResponse pb;
    EXPECT_EQ(pb.ParseFromString(c.wire), c.reads);
    PieceView p;
    EXPECT_EQ(ReadPiece(c.wire, p), c.reads);
  }
  // A row is one level down, so it holds one group fewer.
  for (const int n : {99, 100}) {
    Enc e;
    e.LenField(4, Groups(n));
    kovra::v1::ExecResponse pb;
    PieceView p;
    RowView row;
    EXPECT_EQ(pb.ParseFromString(e.out), n == 99) << n;
    EXPECT_EQ(ReadPiece(e.out, p) && ReadRow(p.rows[0], row), n == 99) << n;
  }
}

TEST(Piece, TextsArriveAsTheEngineHoldsThem) {
  // The protobuf parser refuses a text field that is not UTF-8; the engine's texts are the
  // bytes it was given, and a remote read gives them as the embedded one does.
  Enc row;
  row.LenField(1, "\xff\xfe");
  Enc e;
  e.LenField(4, row.out);
  AnswerFolder folder;
  ASSERT_TRUE(folder.Add(std::string_view(e.out)));
  ASSERT_EQ(folder.results().size(), 1u);
  EXPECT_EQ(folder.results()[0].Rows, (std::vector<std::vector<std::string>>{{"\xff\xfe"}}));
}

}  // namespace
}  // namespace kovra::client

/*
 * Checks the codec from the outside: exact bytes for small cases, round trips for rows and the
 * meta page, and comparisons with simpler reference code for keys, varints and directory names.
 * Random inputs come from generators with a fixed seed, so a failing case comes back on the next
 * run. The key tests compare each encoded pair with a plain ordering of the values, and the record
 * tests share one small schema that some of them extend with further fields. An in-memory page
 * store stands in for the disk in the meta test.
 */
#include "kovra/table/codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "base/format.h"
#include "kovra/table/coerce.h"

namespace kovra::table {
namespace {

using catalog::Field;
using catalog::Schema;
using storage::Result;
using storage::Status;

// The order the key encoding must reproduce, per stored kind.
bool Less(const Value& a, const Value& b) {
  // Both values must hold the same kind; std::get throws otherwise.
  if (auto* x = std::get_if<int64_t>(&a)) return *x < std::get<int64_t>(b);
  if (auto* x = std::get_if<uint64_t>(&a)) return *x < std::get<uint64_t>(b);
  if (auto* x = std::get_if<double>(&a)) return *x < std::get<double>(b);
  if (auto* x = std::get_if<bool>(&a)) return *x < std::get<bool>(b);
  if (auto* x = std::get_if<std::string>(&a)) {
    // Compared as unsigned bytes, because a plain char may be signed and 0xFF would then sort
    // before 'a', unlike in the keys.
    return std::lexicographical_compare(x->begin(), x->end(), std::get<std::string>(b).begin(),
                                        std::get<std::string>(b).end(),
                                        [](char p, char q) { return uint8_t(p) < uint8_t(q); });
  }
  return std::get<Binary>(a).bytes < std::get<Binary>(b).bytes;
}

int Sign(int c) { return (c > 0) - (c < 0); }

int CompareKeys(const Bytes& a, const Bytes& b) {
  const size_t n = std::min(a.size(), b.size());
  // memcmp is skipped when either key is empty, where the data pointer may be null. When the
  // shared part is equal, the shorter key comes first.
  if (int c = n ? std::memcmp(a.data(), b.data(), n) : 0) return Sign(c);
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// The kinds 0 to 5 are signed, unsigned, double, bool, text and binary. Each list starts with
// fixed edge values where the kind has them and goes on with random ones.
std::vector<Value> Samples(int kind, std::mt19937_64& rng) {
  std::vector<Value> out;
  auto text = [&] {
    std::string s(rng() % 5, '\0');
    // Few distinct bytes, NULs and 0xFF among them, so prefixes and equal texts are common.
    static const char kBytes[] = {'\0', '\x01', 'a', 'b', '\xff'};
    for (char& c : s) c = kBytes[rng() % 5];
    return s;
  };
  const int64_t ints[] = {INT64_MIN, INT64_MIN + 1, -256, -1, 0, 1, 255, 256, INT64_MAX};
  const double floats[] = {-std::numeric_limits<double>::infinity(),
                           -1e300,
                           -2.5,
                           -0.5,
                           -std::numeric_limits<double>::denorm_min(),
                           0.0,
                           0.25,
                           1,
                           1e300,
                           std::numeric_limits<double>::infinity()};
  for (int i = 0; i < 200; ++i) {
    switch (kind) {
      case 0:
        // The random shift spreads the numbers over all magnitudes; without it nearly all would be
        // close to the limits. The shift keeps the sign.
        out.emplace_back(i < 9 ? ints[i] : int64_t(rng()) >> (rng() % 64));
        break;
      case 1:
        out.emplace_back(i < 2 ? uint64_t(i ? UINT64_MAX : 0) : rng() >> (rng() % 64));
        break;
      case 2: {
        // Scales by a power of two from -100 to 99, which stays finite, so no NaN gets in; NaN has
        // no place in the order that Less defines.
        double d = i < 10 ? floats[i] : std::ldexp(double(int64_t(rng())), int(rng() % 200) - 100);
        // Turns -0.0 into 0.0: the two compare equal but differ in their bits, and so in their
        // keys.
        out.emplace_back(d == 0 ? 0.0 : d);
        break;
      }
      case 3:
        out.emplace_back(bool(rng() & 1));
        break;
      case 4:
        out.emplace_back(text());
        break;
      default: {
        std::string s = text();
        out.emplace_back(Binary{Bytes(s.begin(), s.end())});
      }
    }
  }
  return out;
}

TEST(Keys, EncodedKeysSortAsTheValues) {
  std::mt19937_64 rng(7);
  for (int kind = 0; kind < 6; ++kind) {
    const auto vals = Samples(kind, rng);
    for (size_t i = 0; i < vals.size(); ++i) {
      for (size_t j = 0; j < vals.size(); ++j) {
        // Equal values must give identical keys, not just unordered ones, and each pair is tried
        // in both directions, including a value with itself.
        const int want = Less(vals[i], vals[j]) ? -1 : Less(vals[j], vals[i]) ? 1 : 0;
        const int got = CompareKeys(EncodeKey(vals[i]).value(), EncodeKey(vals[j]).value());
        ASSERT_EQ(got, want) << "kind " << kind << ": " << PlainText(vals[i]) << " vs "
                             << PlainText(vals[j]);
      }
    }
  }
}

TEST(Keys, TextIsNoPrefixOfALongerText) {
  const Bytes a = EncodeKey(Value(std::string("a"))).value();
  const Bytes a0 = EncodeKey(Value(std::string("a\0", 2))).value();
  EXPECT_EQ(a, (Bytes{'a', 0, 1}));
  // The zero byte inside the text is followed by 0xFF, which sorts above the 0x01 that ends the
  // shorter text at the same position.
  EXPECT_EQ(a0, (Bytes{'a', 0, 0xff, 0, 1}));
  EXPECT_LT(CompareKeys(a, a0), 0);
  // Compares only the three bytes of `a`; they differ at the last, so the shorter key is not a
  // prefix of the longer.
  EXPECT_FALSE(std::equal(a.begin(), a.end(), a0.begin()));
  EXPECT_EQ(EncodeKey(Value(int64_t(-1))).value(),
            (Bytes{0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}));
  EXPECT_FALSE(EncodeKey(Value()).ok());
}

Schema ThreeFields() {
  Schema s;
  s.name = "t";
  Field a{.id = 1, .name = "a", .type = "int32", .nullable = true};
  Field b{.id = 2, .name = "b", .type = "string", .max_length = 10, .nullable = true};
  Field c{.id = 3, .name = "c", .type = "float64", .nullable = true};
  s.fields = {a, b, c};
  return s;
}

TEST(Record, RoundTripAndLayout) {
  const Schema s = ThreeFields();
  const std::vector<Value> vals{int64_t(-3), std::string("hey"), Value()};
  const Bytes rec = EncodeRecord(s, vals).value();
  // Field 1 has length 1 and the zigzag form of -3, which is 5; field 2 has length 3 and its text.
  // The null in field 3 leaves no trace, as that field has no default.
  EXPECT_EQ(rec, (Bytes{1, 1, 5, 2, 3, 'h', 'e', 'y'}));
  EXPECT_EQ(DecodeRecord(s, rec).value(), vals);
  EXPECT_TRUE(EncodeRecord(s, {Value(), Value(), Value()}).value().empty());
  EXPECT_EQ(DecodeRecord(s, {}).value(), (std::vector<Value>{Value(), Value(), Value()}));
  // 1.5 has the bits 0x3FF8000000000000, stored lowest byte first.
  EXPECT_EQ(EncodeRecord(s, {Value(), Value(), 1.5}).value(),
            (Bytes{3, 8, 0, 0, 0, 0, 0, 0, 0xF8, 0x3F}));
}

// Records decoded one after another into the same list: nothing of an earlier row stays.
TEST(Record, DecodingIntoAReusedList) {
  const Schema s = ThreeFields();
  // The order matters: a long text is followed by a short one and then by a null, and numbers
  // alternate with nulls, so a value left over from the row before would show up.
  const std::vector<std::vector<Value>> rows = {
      {int64_t(7), std::string("a longer text than fits inline"), 2.5},
      {Value(), std::string("x"), Value()},
      {int64_t(-1), Value(), 0.0},
      {Value(), Value(), Value()},
  };
  std::vector<Value> into;
  for (const auto& row : rows) {
    ASSERT_TRUE(DecodeRecordInto(s, EncodeRecord(s, row).value(), into).ok());
    EXPECT_EQ(into, row);
  }
}

TEST(Record, DroppedFieldsLaterEntriesAndMalformedBytes) {
  const Schema s = ThreeFields();
  // Field 9 is gone from the schema; the second entry of field 1 wins.
  const Bytes rec{9, 2, 'z', 'z', 1, 1, 2, 1, 1, 4};
  EXPECT_EQ(DecodeRecord(s, rec).value(), (std::vector<Value>{int64_t(2), Value(), Value()}));
  // In turn: an id without a length, a length of 5 with one byte left, a length varint cut short,
  // a float of two bytes, and an integer body whose varint does not end.
  const Bytes bad[] = {{1}, {1, 5, 2}, {1, 0x80}, {3, 2, 0, 0}, {1, 2, 0x80, 0x80}};
  for (const auto& b : bad) {
    auto r = DecodeRecord(s, b);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(storage::Is(r.error(), storage::ErrCorrupt));
    EXPECT_EQ(r.error().Message(), "kovra: veri bozuk: malformed record");
  }
}

TEST(Record, LiteralDefaultsFillOldRowsButNotExplicitNulls) {
  Schema s = ThreeFields();
  Field d{.id = 4,
          .name = "d",
          .type = "int32",
          .nullable = true,
          .default_value = catalog::Default{.literal = "5"}};
  Field e{.id = 5,
          .name = "e",
          .type = "datetime",
          .nullable = true,
          .default_value = catalog::Default{.func = "now"}};
  // Encoded before d and e join the schema, so the record has neither an entry nor a null mark for
  // them. On reading, d takes its literal 5, while e, whose default is a function, reads as null.
  const Bytes old_row = EncodeRecord(s, {int64_t(1), Value(), Value()}).value();
  s.fields.push_back(d);
  s.fields.push_back(e);
  auto vals = DecodeRecord(s, old_row).value();
  EXPECT_EQ(vals[3], Value(int64_t(5)));
  EXPECT_EQ(vals[4], Value());
  // A null given for d stays null when read back.
  const Bytes with_null = EncodeRecord(s, {int64_t(1), Value(), Value(), Value(), Value()}).value();
  EXPECT_EQ(DecodeRecord(s, with_null).value()[3], Value());
}

// A record with changed places encodes as the changed copy of the row would, whatever places
// change (one or two, in either order, a null put in or taken out) and for a short row; and so
// does the record read in place, as the changed copy of the row read back would.
TEST(Record, ChangedPlacesEncodeAsTheChangedRow) {
  Schema s = ThreeFields();
  s.fields.push_back(Field{.id = 4,
                           .name = "d",
                           .type = "int32",
                           .nullable = true,
                           .default_value = catalog::Default{.literal = "5"}});
  s.fields.push_back(Field{.id = 5, .name = "e", .type = "binary", .nullable = true});
  s.fields.push_back(Field{.id = 6, .name = "f", .type = "bool", .nullable = true});
  s.fields.push_back(Field{.id = 7, .name = "g", .type = "uint64", .nullable = true});
  const Binary blob{Bytes{0, 1, 0xff}};
  // The second row gives a null for d explicitly, while the third stops after the first field.
  // Those two must read back differently: null for the one, the default 5 for the other.
  const std::vector<std::vector<Value>> rows = {
      {int64_t(7), std::string("seven"), 2.5, int64_t(1), blob, true, uint64_t(1) << 40},
      {Value(), std::string("x"), Value(), Value(), Binary{}, false, Value()},
      {int64_t(-1)},
  };
  const std::vector<std::vector<std::pair<size_t, Value>>> sets = {
      {{0, int64_t(9)}},
      {{1, std::string("new")}},
      {{2, Value()}},
      {{3, Value()}},
      {{3, int64_t(4)}, {0, Value()}},
      {{1, Value()}, {2, 0.25}},
      {{4, Binary{Bytes{7}}}, {5, true}, {6, uint64_t(3)}},
      {{4, Value()}, {5, Value()}},
      {},
  };
  // Declared outside the loops because the views of a defaulted text or bytes would point into it.
  const RecordLayout layout(s);
  for (const auto& row : rows) {
    const Bytes rec = EncodeRecord(s, row).value();
    const std::vector<Value> stored = DecodeRecord(s, rec).value();
    std::vector<Value> read_back = row;  // a field the row leaves out reads as its default
    read_back.resize(s.fields.size());
    if (row.size() <= 3) read_back[3] = int64_t(5);
    EXPECT_EQ(stored, read_back);
    std::vector<ValueView> views;
    ASSERT_TRUE(DecodeRecordViews(layout, rec, views).ok());
    for (const auto& set : sets) {
      std::vector<Value> changed = row;
      // The overload with `set` treats places past the end of the row as null, so the copy is
      // widened with nulls to match; without this the short row would leave d to its default.
      changed.resize(s.fields.size());
      for (const auto& [place, v] : set) changed[place] = v;
      EXPECT_EQ(EncodeRecord(s, row, set).value(), EncodeRecord(s, changed).value());
      // The views were read from the record, where an absent d already became 5. The copy to
      // compare with therefore starts from the decoded row, not from the given one.
      changed = stored;
      for (const auto& [place, v] : set) changed[place] = v;
      EXPECT_EQ(EncodeRecord(s, views, set).value(), EncodeRecord(s, changed).value());
    }
  }
  // A value of a kind no record holds is refused on both roads, naming its field.
  const std::vector<std::pair<size_t, Value>> bad = {{3, Missing{}}};
  ASSERT_FALSE(EncodeRecord(s, rows[0], bad).ok());
  // No views are needed here, because the new values are checked before the row is looked at.
  auto refused = EncodeRecord(s, std::span<const ValueView>(), bad);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), EncodeRecord(s, rows[0], bad).error().Message());
}

struct MemPages : storage::Pages {
  std::map<storage::PageID, Bytes> pages;
  Result<storage::PageID> Allocate(storage::PageType) override { return pages.size() + 1; }
  Status Free(storage::PageID) override { return Status(); }
  uint64_t PageCount() const override { return pages.size() + 1; }
  size_t PageSize() const override { return 4096; }
  // Reading an id that was not written gives an empty page and adds it to the map, so a test has
  // to write a page before reading it.
  Result<Bytes> ReadPage(storage::PageID id) override { return pages[id]; }
  Status WritePage(storage::PageID id, std::span<const uint8_t> p) override {
    pages[id] = Bytes(p.begin(), p.end());
    return Status();
  }
};

// The varint readers against a plain reading of the format, over random bytes with every
// length from 0 to 11 and mostly continuation bits (overlong, cut short, the tenth byte's limit),
// and over every value written by the writers.
TEST(Varints, AgreeWithAPlainReading) {
  // Checks the tenth byte's limit on the way rather than at the last byte, so it reaches the same
  // answers by another path than the reader under test.
  auto plain = [](std::span<const uint8_t> b) -> std::pair<uint64_t, size_t> {
    uint64_t x = 0;
    for (size_t i = 0; i < b.size() && i < 10; ++i) {
      if (i == 9 && b[i] > 1) return {0, 0};
      x |= uint64_t(b[i] & 0x7f) << (7 * i);
      if (b[i] < 0x80) return {x, i + 1};
    }
    return {0, 0};
  };
  std::mt19937_64 rng(7);
  for (int round = 0; round < 20000; ++round) {
    std::vector<uint8_t> b(rng() % 12);
    for (uint8_t& c : b) c = uint8_t(rng() % 4 == 0 ? rng() % 0x80 : 0x80 | rng());
    // Ending in 0 to 3 makes more inputs finish properly, and on a tenth byte it falls on both
    // sides of the limit of 1.
    if (!b.empty() && rng() % 3 == 0) b.back() = uint8_t(rng() % 4);
    ASSERT_EQ(Uvarint(b), plain(b)) << round;
    const auto [u, n] = plain(b);
    ASSERT_EQ(Varint(b), std::make_pair(int64_t(u >> 1) ^ -int64_t(u & 1), n)) << round;
  }
  for (int round = 0; round < 2000; ++round) {
    // The shift varies the number of significant bits, so the written varints range from one byte
    // to ten. With a shift of 0 the signed form can be negative.
    const uint64_t u = rng() >> (rng() % 64);
    Bytes out;
    PutUvarint(out, u);
    ASSERT_EQ(Uvarint(out), std::make_pair(u, out.size())) << u;
    out.clear();
    PutVarint(out, int64_t(u));
    ASSERT_EQ(Varint(out), std::make_pair(int64_t(u), out.size())) << u;
  }
}

TEST(Meta, RoundTripAndChecks) {
  MemPages p;
  Meta m;
  m.rows = 3;
  m.next_row = 4;
  // The negative value checks that a counter survives the trip through an unsigned 64-bit number.
  m.counter = {{1, 11}, {7, -2}};
  ASSERT_TRUE(WriteMeta(p, 2, m).ok());
  auto back = ReadMeta(p, 2).value();
  EXPECT_EQ(back.rows, 3u);
  EXPECT_EQ(back.next_row, 4u);
  EXPECT_EQ(back.counter, m.counter);

  // The first 16 is the page head and the second skips the two 8-byte numbers before the count.
  // Such a count would need 18 + 10 * 65535 = 655368 bytes.
  p.pages[2][16 + 16] = 0xff;  // claims 65535 counters, far more than a page holds
  p.pages[2][16 + 17] = 0xff;
  auto bad = ReadMeta(p, 2);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "kovra: veri bozuk: table meta page 2 is malformed");
  // The count is still wrong at this point; the other message shows that the page type is tested
  // first.
  p.pages[2][0] = 3;
  EXPECT_EQ(ReadMeta(p, 2).error().Message(), "kovra: veri bozuk: page 2 is not a table meta page");

  // Ids 1 and 7 are overwritten, leaving 500 counters. A page of 4096 bytes has room for (4096 -
  // 16 - 18) / 10 = 406.
  for (uint16_t i = 1; i <= 500; ++i) m.counter[i] = 1;
  EXPECT_FALSE(WriteMeta(p, 2, m).ok());
}

TEST(Paths, PartitionFiles) {
  EXPECT_EQ(SchemaDir(7), "schemas/s0007/");
  EXPECT_EQ(PartitionFile(7, -1), "schemas/s0007/p-1.db");
  EXPECT_EQ(PartitionFile(12345, 3), "schemas/s12345/p3.db");
  // The directory name is written by hand: it agrees with the format it stands for.
  for (uint32_t id : {0u, 1u, 9u, 10u, 999u, 1000u, 9999u, 10000u, 4294967295u}) {
    EXPECT_EQ(SchemaDir(id), tavik::base::Sprintf("schemas/s%04d/", id)) << id;
  }
}

}  // namespace
}  // namespace kovra::table

/*
 * Turns table rows, single values, keys and the table meta page into bytes and back. A row becomes
 * a run of entries, each a field id, a length and a body, written by one template that works on
 * views; owned values are checked first and then viewed. Reading goes the other way: one walker
 * splits the entries and hands each body to a decoder chosen by the field's kind, while a mark per
 * place tells which fields still need a default or a null. Keys use a separate encoding whose
 * bytes compare in the order of the values. Records rest on the varint functions for ids, lengths
 * and integers, so changing those changes the stored format.
 */
#include "kovra/table/codec.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <type_traits>

#include "base/format.h"
#include "kovra/storage/le.h"
#include "kovra/table/coerce.h"

namespace kovra::table {
namespace {

// A text's bytes at the end of `out`, copied as one block.
void AppendText(Bytes& out, std::string_view text) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  out.insert(out.end(), p, p + text.size());
}

using tavik::base::Error;
using tavik::base::Errorf;
using tavik::base::Result;
using tavik::base::Status;

// The numbers are the places of the alternatives in Value. The record encoders' test for an index
// above 6 rests on the same order, so a reordering of Value must be followed in both.
const char* KindName(const Value& v) {
  switch (v.index()) {
    case 0:
      return "null";
    case 7:
      return "time";
    case 8:
      return "missing";
    default:
      return "value";
  }
}

constexpr uint16_t kNullList = 0;

// A default made by a function, such as now, does not count: a field with one reads as null when
// its entry is absent. A null default needs no special care either, since absence already reads as
// null.
bool HasLiteralDefault(const catalog::Field& f) {
  return f.default_value && !f.default_value->null && f.default_value->func.empty();
}

}  // namespace

const Error ErrMalformedRecord = Errorf("%w: malformed record", storage::ErrCorrupt);

// Seven bits go into each byte, lowest first, with the top bit set on every byte but the last. 300
// is written as 0xAC 0x02: its low seven bits 0x2C with the top bit set, then 300 >> 7 = 2.
void PutUvarint(Bytes& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(uint8_t(v) | 0x80);
    v >>= 7;
  }
  out.push_back(uint8_t(v));
}

// Zigzag puts the sign in the lowest bit so that small negative numbers stay short: 2 becomes 4
// and -3 becomes 5. The shift of the signed value gives all ones for a negative number, which
// flips the other bits.
void PutVarint(Bytes& out, int64_t v) { PutUvarint(out, (uint64_t(v) << 1) ^ uint64_t(v >> 63)); }

namespace {

// Uvarint's body, for callers here that decode one per field.
inline std::pair<uint64_t, size_t> UvarintHere(std::span<const uint8_t> b) {
  // Every record field's length and every integer comes through here: the tenth byte's limit
  // is checked only at the last byte, not on each.
  const uint8_t* const p = b.data();
  // Ten groups of seven bits are enough for 64 bits, so no more than ten bytes are looked at, even
  // when more follow.
  const size_t n = b.size() < 10 ? b.size() : 10;
  uint64_t x = 0;
  unsigned shift = 0;
  for (size_t i = 0; i < n; ++i, shift += 7) {
    const uint64_t c = p[i];
    if (c < 0x80) {
      // Nine bytes have filled 63 bits, so the tenth can only add the value 1; anything larger
      // would not fit in 64 bits and counts as undecodable.
      if (i == 9 && c > 1) return {0, 0};
      return {x | c << shift, i + 1};
    }
    x |= (c & 0x7f) << shift;
  }
  // Reached when the input is empty, ends on a continuation byte, or has ten of them. A length of
  // 0 is the failure sign, since a decoded varint takes at least one byte.
  return {0, 0};
}

}  // namespace

std::pair<uint64_t, size_t> Uvarint(std::span<const uint8_t> b) { return UvarintHere(b); }

namespace {

// Reads the varint at `pos` and steps past it; the common one-byte form without the loop.
inline bool ReadUvarint(std::span<const uint8_t> b, size_t& pos, uint64_t& out) {
  if (pos < b.size() && b[pos] < 0x80) {
    out = b[pos++];
    return true;
  }
  // On failure `pos` and `out` stay as they were. With `pos` at the end the subspan is empty,
  // which also comes back as 0 bytes read.
  auto [v, n] = UvarintHere(b.subspan(pos));
  if (n == 0) return false;
  out = v;
  pos += n;
  return true;
}

// Per place of a record's fields, 1: had an entry, 2: explicitly null. Most schemas have few
// fields: on the stack.
class SeenPlaces {
 public:
  // `places` points into this object's own array or vector, so a copied or moved object would
  // still point at the old one. Both stores start as zeros, which means no entry and no null seen.
  explicit SeenPlaces(size_t n) {
    if (n <= small_.size()) {
      places = std::span<uint8_t>(small_.data(), n);
    } else {
      large_.assign(n, 0);
      places = large_;
    }
  }
  std::span<uint8_t> places;

 private:
  std::array<uint8_t, 64> small_{};
  std::vector<uint8_t> large_;
};

// Walks a record's entries: the null list marks its places 2 in `seen`, an entry of a field
// the layout places goes to `entry(place, body)`, which marks it; others are skipped.
template <class Entry>
Status WalkRecord(std::span<const int> place, std::span<const uint8_t> b, std::span<uint8_t> seen,
                  Entry&& entry) {
  // The layout's `place` has at least one element, even for a schema without fields, so this does
  // not wrap below zero.
  const uint64_t max_id = place.size() - 1;
  size_t pos = 0;
  while (pos < b.size()) {
    uint64_t id, len;
    if (!ReadUvarint(b, pos, id) || !ReadUvarint(b, pos, len)) return ErrMalformedRecord;
    // Compared by subtraction because `pos + len` could wrap around for a huge stored length;
    // `pos` is at most the size here.
    if (len > b.size() - pos) return ErrMalformedRecord;
    const auto body = b.subspan(pos, len);
    pos += len;
    if (id == kNullList) {
      for (size_t q = 0; q < body.size();) {
        auto [nid, k] = Uvarint(body.subspan(q));
        if (k == 0) return ErrMalformedRecord;
        q += k;
        // A null mark is set only where nothing was seen, and an entry later sets the mark to 1.
        // So a field that has both an entry and a null mark keeps the entry's value, whichever
        // comes first.
        if (nid <= max_id && place[nid] >= 0 && seen[place[nid]] == 0) seen[place[nid]] = 2;
      }
      continue;
    }
    // Ids without a place belong to fields the schema does not have. Their length was already used
    // to step past the body, so their type need not be known.
    if (id > max_id || place[id] < 0) continue;
    if (auto st = entry(place[id], body); !st.ok()) return st;
  }
  return Status();
}

}  // namespace

// Undoes the zigzag: 5 gives 2 ^ -1 = -3. When Uvarint fails, both parts stay 0, so callers test
// the byte count as they do there.
std::pair<int64_t, size_t> Varint(std::span<const uint8_t> b) {
  auto [u, n] = Uvarint(b);
  return {int64_t(u >> 1) ^ -int64_t(u & 1), n};
}

// Writes the body alone, without id or length, so a reader must learn its extent elsewhere. Unlike
// the record encoders, which leave a null out, this refuses a null, and `out` is then unchanged.
Status EncodeValue(const Value& v, Bytes& out) {
  if (auto* i = std::get_if<int64_t>(&v)) {
    PutVarint(out, *i);
  } else if (auto* u = std::get_if<uint64_t>(&v)) {
    PutUvarint(out, *u);
  } else if (auto* d = std::get_if<double>(&v)) {
    const size_t at = out.size();
    out.resize(at + 8);
    storage::Put64(out.data() + at, std::bit_cast<uint64_t>(*d));
  } else if (auto* b = std::get_if<bool>(&v)) {
    out.push_back(*b ? 1 : 0);
  } else if (auto* bin = std::get_if<Binary>(&v)) {
    out.insert(out.end(), bin->bytes.begin(), bin->bytes.end());
  } else if (auto* s = std::get_if<std::string>(&v)) {
    AppendText(out, *s);
  } else {
    return Errorf("kovra: cannot encode a %s value", KindName(v));
  }
  return Status();
}

Result<Value> DecodeValue(const catalog::Field& f, std::span<const uint8_t> b) {
  const std::string& t = f.type;
  if (catalog::IsSigned(t) || catalog::IsTemporal(t)) {
    // An empty body reads as zero for integer and temporal types, while floats and bools insist on
    // their exact size.
    if (b.empty()) return Value(int64_t(0));
    auto [v, n] = Varint(b);
    // The varint must fill the whole body. This also catches a failed read, whose count of 0
    // differs from the size of a body that is not empty.
    if (n != b.size()) return ErrMalformedRecord;
    return Value(v);
  }
  if (catalog::IsUnsigned(t)) {
    if (b.empty()) return Value(uint64_t(0));
    auto [v, n] = Uvarint(b);
    if (n != b.size()) return ErrMalformedRecord;
    return Value(v);
  }
  if (catalog::IsFloat(t)) {
    if (b.size() != 8) return ErrMalformedRecord;
    return Value(std::bit_cast<double>(storage::Get64(b.data())));
  }
  if (t == "bool") {
    if (b.size() != 1) return ErrMalformedRecord;
    return Value(b[0] == 1);
  }
  if (catalog::IsBytes(t)) return Value(Binary{Bytes(b.begin(), b.end())});
  return Value(std::string(b.begin(), b.end()));
}

namespace {

// The record of the values that `at(i)` gives, as views, for the first `n` fields.
template <class At>
void AppendViewsOf(const catalog::Schema& schema, size_t n, const At& at, Bytes& out) {
  // Values beyond the schema's fields are ignored; fields beyond the values get no entry and no
  // null mark.
  n = std::min(n, schema.fields.size());
  // Room for every field: its id, length and number (at most 10 bytes each), or its text.
  size_t room = 0;
  // `at` is called for each field here and again when writing, so it must give the same value both
  // times. Its views must not point into `out`, which may move its bytes when it grows.
  for (size_t i = 0; i < n; ++i) {
    const ValueView v = at(i);
    const auto* text = std::get_if<std::string_view>(&v);
    const auto* bin = std::get_if<std::span<const uint8_t>>(&v);
    room += 6 + (text ? text->size() + 4 : bin ? bin->size() + 4 : 10);
  }
  // At least twice the room when it grows: records are appended one after another to a block.
  if (out.capacity() - out.size() < room)
    out.reserve(std::max(out.size() + room, 2 * out.capacity()));
  Bytes nulls;
  for (size_t i = 0; i < n; ++i) {
    const auto& f = schema.fields[i];
    const ValueView v = at(i);
    if (std::holds_alternative<std::monostate>(v)) {
      // A null is normally just left out. Only where absence would read as a literal default must
      // it be recorded, and the ids gather apart because the list is one entry at the end.
      if (HasLiteralDefault(f)) PutUvarint(nulls, f.id);
      continue;
    }
    PutUvarint(out, f.id);
    // Texts and bytes know their length up front; numbers are encoded then measured.
    if (const auto* text = std::get_if<std::string_view>(&v)) {
      PutUvarint(out, text->size());
      AppendText(out, *text);
      continue;
    }
    if (const auto* bin = std::get_if<std::span<const uint8_t>>(&v)) {
      PutUvarint(out, bin->size());
      out.insert(out.end(), bin->begin(), bin->end());
      continue;
    }
    // The length byte is reserved first and filled in after the number is written. For field 1
    // with -3 in an empty buffer, the bytes are 1, 0, 5 with `len_at` 1, so the length becomes 3 -
    // 1 - 1 = 1.
    const size_t len_at = out.size();
    out.push_back(0);  // the length, one byte for every number kind (at most 10)
    if (const auto* i64 = std::get_if<int64_t>(&v)) {
      PutVarint(out, *i64);
    } else if (const auto* u64 = std::get_if<uint64_t>(&v)) {
      PutUvarint(out, *u64);
    } else if (const auto* d = std::get_if<double>(&v)) {
      const size_t at_ = out.size();
      out.resize(at_ + 8);
      storage::Put64(out.data() + at_, std::bit_cast<uint64_t>(*d));
    } else {
      out.push_back(std::get<bool>(v) ? 1 : 0);
    }
    out[len_at] = uint8_t(out.size() - len_at - 1);
  }
  // The list is an entry like the others: a null for field 4 with a literal default adds 0, 1, 4.
  if (!nulls.empty()) {
    PutUvarint(out, kNullList);
    PutUvarint(out, nulls.size());
    out.insert(out.end(), nulls.begin(), nulls.end());
  }
}

// The record of the values that `at(i)` gives for the first `n` fields: a value of a kind no
// record holds (a time not yet made a number, a missing value) is refused.
template <class At>
Status AppendRecordOf(const catalog::Schema& schema, size_t n, const At& at, Bytes& out) {
  n = std::min(n, schema.fields.size());
  // All values are checked before the first byte is written, which keeps `out` untouched on an
  // error. The check must come before ViewOf, which would turn a time or a missing value into a
  // null without notice.
  for (size_t i = 0; i < n; ++i) {
    const Value& v = at(i);
    if (!IsNull(v) && v.index() > 6) {
      const auto& f = schema.fields[i];
      return Errorf("kovra: cannot encode a %s value for %s field %s", KindName(v), f.type, f.name);
    }
  }
  // The views point into the values that `at` refers to, so `at` must return references to values
  // that outlive the call, not to temporaries.
  AppendViewsOf(
      schema, n, [&](size_t i) { return ViewOf(at(i)); }, out);
  return Status();
}

template <class At>
Result<Bytes> EncodeRecordOf(const catalog::Schema& schema, size_t n, const At& at) {
  Bytes out;
  if (auto st = AppendRecordOf(schema, n, at, out); !st.ok()) return st.error();
  return out;
}

}  // namespace

// Covers only as many fields as there are values. With a short list, a later field that has a
// literal default reads back as that default, whereas the overloads with `set` write an explicit
// null for it.
Result<Bytes> EncodeRecord(const catalog::Schema& schema, const std::vector<Value>& values) {
  return EncodeRecordOf(schema, values.size(), [&](size_t i) -> const Value& { return values[i]; });
}

namespace {

// The value of `set` for field place `i`, or null when it has none.
const Value* SetValue(std::span<const std::pair<size_t, Value>> set, size_t i) {
  // A linear search run for each field, meant for a handful of changes. If a place is listed
  // twice, the first one counts.
  for (const auto& [place, v] : set) {
    if (place == i) return &v;
  }
  return nullptr;
}

}  // namespace

Result<Bytes> EncodeRecord(const catalog::Schema& schema, const std::vector<Value>& values,
                           std::span<const std::pair<size_t, Value>> set) {
  Bytes out;
  if (auto st = AppendRecord(schema, values, set, out); !st.ok()) return st.error();
  return out;
}

Status AppendRecord(const catalog::Schema& schema, const std::vector<Value>& values,
                    std::span<const std::pair<size_t, Value>> set, Bytes& out) {
  // Static because the function below returns a reference, which must stay valid after it returns.
  static const Value kNull;
  // Runs over every field of the schema, so a row shorter than that is filled with nulls, and
  // `set` may also give places past the end of the row.
  return AppendRecordOf(
      schema, schema.fields.size(),
      [&](size_t i) -> const Value& {
        if (const Value* v = SetValue(set, i)) return *v;
        return i < values.size() ? values[i] : kNull;
      },
      out);
}

Result<Bytes> EncodeRecord(const catalog::Schema& schema, std::span<const ValueView> values,
                           std::span<const std::pair<size_t, Value>> set) {
  Bytes out;
  if (auto st = AppendRecord(schema, values, set, out); !st.ok()) return st.error();
  return out;
}

Status AppendRecord(const catalog::Schema& schema, std::span<const ValueView> values,
                    std::span<const std::pair<size_t, Value>> set, Bytes& out) {
  // Only the new values can be of a kind no record holds; the first such, in field order.
  for (size_t i = 0; i < schema.fields.size(); ++i) {
    const Value* v = SetValue(set, i);
    if (v && !IsNull(*v) && v->index() > 6) {
      const auto& f = schema.fields[i];
      return Errorf("kovra: cannot encode a %s value for %s field %s", KindName(*v), f.type,
                    f.name);
    }
  }
  AppendViewsOf(
      schema, schema.fields.size(),
      [&](size_t i) -> ValueView {
        if (const Value* v = SetValue(set, i)) return ViewOf(*v);
        // Places past the end of `values` are null, as in the overload for owned values, so both
        // write the same bytes for the same row.
        return i < values.size() ? values[i] : ValueView();
      },
      out);
  return Status();
}

Result<std::vector<Value>> DecodeRecord(const catalog::Schema& schema, std::span<const uint8_t> b) {
  std::vector<Value> vals;
  if (auto st = DecodeRecordInto(schema, b, vals); !st.ok()) return st.error();
  return vals;
}

RecordLayout::RecordLayout(const catalog::Schema& schema) {
  uint16_t max_id = 0;
  for (const auto& f : schema.fields) max_id = std::max(max_id, f.id);
  // Sized by the largest id, not the number of fields: ids 1, 2 and 5 give -1, 0, 1, -1, -1, 2.
  // Place 0 belongs to the reserved null list.
  place.assign(size_t(max_id) + 1, -1);
  kind.reserve(schema.fields.size());
  for (size_t i = 0; i < schema.fields.size(); ++i) {
    const catalog::Field& f = schema.fields[i];
    place[f.id] = int(i);
    const std::string& t = f.type;
    // The type tests run in the same order as in DecodeValue, and the two must agree, or a field
    // would read differently as a view and as an owned value.
    if (catalog::IsSigned(t) || catalog::IsTemporal(t)) {
      kind.push_back(Kind::kSigned);
    } else if (catalog::IsUnsigned(t)) {
      kind.push_back(Kind::kUnsigned);
    } else if (catalog::IsFloat(t)) {
      kind.push_back(Kind::kFloat);
    } else if (t == "bool") {
      kind.push_back(Kind::kBool);
    } else if (catalog::IsBytes(t)) {
      kind.push_back(Kind::kBytes);
    } else {
      kind.push_back(Kind::kText);
    }
  }
  absent.resize(schema.fields.size());
  for (size_t i = 0; i < schema.fields.size(); ++i) {
    const catalog::Field& f = schema.fields[i];
    if (!HasLiteralDefault(f)) continue;
    auto v = Coerce(f, Value(f.default_value->literal));
    // A literal that does not convert to the field's type leaves null here, just as
    // DecodeRecordInto does.
    if (v.ok()) absent[i] = std::move(*v);
  }
}

Status DecodeRecordInto(const catalog::Schema& schema, std::span<const uint8_t> b,
                        std::vector<Value>& vals) {
  return DecodeRecordInto(schema, RecordLayout(schema), b, vals);
}

Status DecodeRecordInto(const catalog::Schema& schema, const RecordLayout& layout,
                        std::span<const uint8_t> b, std::vector<Value>& vals) {
  using Kind = RecordLayout::Kind;
  const size_t n = schema.fields.size();
  // Old elements are kept for reuse, so until the loop at the end has run, a place without an
  // entry still holds an earlier row's value. After an error the list may be a mix of both.
  vals.resize(n);
  SeenPlaces seen_places(n);
  const std::span<uint8_t> seen = seen_places.places;
  auto walked = WalkRecord(layout.place, b, seen, [&](int p, std::span<const uint8_t> body) {
    // An entry repeated for the same field runs this again, so the last one wins.
    seen[p] = 1;
    Value& out = vals[p];
    switch (layout.kind[p]) {
      case Kind::kText:
        // A text read into a text of an earlier row keeps that string's memory.
        if (auto* text = std::get_if<std::string>(&out)) {
          text->assign(reinterpret_cast<const char*>(body.data()), body.size());
        } else {
          out.emplace<std::string>(reinterpret_cast<const char*>(body.data()), body.size());
        }
        return Status();
      case Kind::kSigned: {
        int64_t v = 0;
        if (!body.empty()) {
          auto [x, k] = Varint(body);
          if (k != body.size()) return Status(ErrMalformedRecord);
          v = x;
        }
        if (auto* i = std::get_if<int64_t>(&out)) {
          *i = v;
        } else {
          out = v;
        }
        return Status();
      }
      default: {
        auto v = DecodeValue(schema.fields[p], body);
        if (!v.ok()) return Status(v.error());
        out = std::move(*v);
        return Status();
      }
    }
  });
  if (!walked.ok()) return walked;
  for (size_t i = 0; i < n; ++i) {
    // Three cases: an entry was read, so the value stands; the field was marked null, so it stays
    // null; or nothing was seen, so the literal default applies if there is one.
    if (seen[i] == 1) continue;
    const auto& f = schema.fields[i];
    vals[i] = std::monostate();
    if (seen[i] || !HasLiteralDefault(f)) continue;
    auto v = Coerce(f, Value(f.default_value->literal));
    if (v.ok()) vals[i] = std::move(*v);
  }
  return Status();
}

ValueView ViewOf(const Value& v) {
  return std::visit(
      [](const auto& x) -> ValueView {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return std::string_view(x);
        } else if constexpr (std::is_same_v<T, Binary>) {
          return std::span<const uint8_t>(x.bytes);
        } else if constexpr (std::is_constructible_v<ValueView, T> &&
                             !std::is_same_v<T, catalog::Instant> && !std::is_same_v<T, Missing>) {
          return x;
        } else {
          // Times and missing values come out as null here, so a caller that must refuse them has
          // to test the owned value first.
          return std::monostate();  // never stored
        }
      },
      v);
}

// Copies text and bytes, so the result no longer depends on the record or layout that the view
// pointed into.
Value Own(const ValueView& v) {
  return std::visit(
      [](const auto& x) -> Value {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string_view>) {
          return std::string(x);
        } else if constexpr (std::is_same_v<T, std::span<const uint8_t>>) {
          return Binary{Bytes(x.begin(), x.end())};
        } else {
          return x;
        }
      },
      v);
}

Status DecodeRecordViews(const RecordLayout& layout, std::span<const uint8_t> b,
                         std::vector<ValueView>& vals) {
  using Kind = RecordLayout::Kind;
  const size_t n = layout.kind.size();
  vals.resize(n);
  SeenPlaces seen_places(n);
  const std::span<uint8_t> seen = seen_places.places;
  size_t present = 0;  // places with an entry
  auto walked = WalkRecord(layout.place, b, seen, [&](int p, std::span<const uint8_t> body) {
    // Counted once per place, however often the entry repeats. When it reaches `n`, each field has
    // a value and the filling loop below is skipped.
    present += seen[p] != 1;
    seen[p] = 1;
    ValueView& out = vals[p];
    switch (layout.kind[p]) {
      case Kind::kText:
        out = std::string_view(reinterpret_cast<const char*>(body.data()), body.size());
        return Status();
      case Kind::kBytes:
        out = body;
        return Status();
      case Kind::kSigned: {
        int64_t v = 0;
        if (!body.empty()) {
          auto [x, k] = UvarintHere(body);
          if (k != body.size()) return Status(ErrMalformedRecord);
          v = int64_t(x >> 1) ^ -int64_t(x & 1);
        }
        out = v;
        return Status();
      }
      case Kind::kUnsigned: {
        uint64_t v = 0;
        if (!body.empty()) {
          auto [x, k] = UvarintHere(body);
          if (k != body.size()) return Status(ErrMalformedRecord);
          v = x;
        }
        out = v;
        return Status();
      }
      case Kind::kFloat:
        if (body.size() != 8) return Status(ErrMalformedRecord);
        out = std::bit_cast<double>(storage::Get64(body.data()));
        return Status();
      case Kind::kBool:
        if (body.size() != 1) return Status(ErrMalformedRecord);
        out = body[0] == 1;
        return Status();
    }
    return Status();
  });
  if (!walked.ok()) return walked;
  for (size_t i = 0; present < n && i < n; ++i) {
    if (seen[i] == 1) continue;
    // A text or bytes default is viewed inside the layout, so the layout must outlive the views
    // just as the record must.
    vals[i] = seen[i] ? ValueView() : ViewOf(layout.absent[i]);
  }
  return Status();
}

void EscapeKey(std::span<const uint8_t> b, Bytes& out) {
  out.reserve(out.size() + b.size() + 2);
  // Runs up to and with each zero byte copied at once, the zero followed by 0xFF.
  for (const uint8_t *p = b.data(), *end = p + b.size(); p < end;) {
    // "a" followed by a zero byte becomes 'a', 0x00, 0xFF, then the terminator 0x00 0x01. The
    // terminator sorts below an escaped zero and below any other byte, so a text comes before its
    // own extensions.
    const auto* zero = static_cast<const uint8_t*>(std::memchr(p, 0, size_t(end - p)));
    const uint8_t* stop = zero ? zero + 1 : end;
    out.insert(out.end(), p, stop);
    if (zero) out.push_back(0xFF);
    p = stop;
  }
  out.push_back(0);
  out.push_back(1);
}

Status AppendKey(const Value& v, Bytes& out) {
  auto be = [&](uint64_t x) {
    // Big endian, so that comparing bytes from the front compares the highest digits first. The
    // record encoding uses the storage functions instead and has no such order.
    const size_t at = out.size();
    out.resize(at + 8);
    for (int i = 0; i < 8; ++i) out[at + i] = uint8_t(x >> (8 * (7 - i)));
  };
  if (auto* i = std::get_if<int64_t>(&v)) {
    // Flipping the sign bit moves negative numbers below the others: -1 becomes 0x7F followed by
    // seven 0xFF, and 0 becomes 0x80 followed by zeros.
    be(uint64_t(*i) ^ (uint64_t(1) << 63));
  } else if (auto* u = std::get_if<uint64_t>(&v)) {
    be(*u);
  } else if (auto* d = std::get_if<double>(&v)) {
    uint64_t bits = std::bit_cast<uint64_t>(*d);
    // Positive numbers get the top bit set and sort above negative ones. Negative ones are
    // inverted whole, because a larger magnitude must sort lower: 1.0 starts with 0xBF 0xF0 and
    // -1.0 with 0x40 0x0F.
    bits = (bits >> 63) ? ~bits : bits | (uint64_t(1) << 63);
    be(bits);
  } else if (auto* b = std::get_if<bool>(&v)) {
    out.push_back(*b ? 1 : 0);
  } else if (auto* bin = std::get_if<Binary>(&v)) {
    EscapeKey(bin->bytes, out);
  } else if (auto* s = std::get_if<std::string>(&v)) {
    EscapeKey({reinterpret_cast<const uint8_t*>(s->data()), s->size()}, out);
  } else {
    // Null has no key bytes here, so a caller has to deal with nulls itself.
    return Errorf("kovra: cannot build a key of a %s value", KindName(v));
  }
  return Status();
}

Result<Bytes> EncodeKey(const Value& v) {
  Bytes out;
  if (auto st = AppendKey(v, out); !st.ok()) return st.error();
  return out;
}

Result<Meta> ReadMeta(storage::Pages& pages, storage::PageID page) {
  auto p = pages.ReadPage(page);
  if (!p.ok()) return p.error();
  const Bytes& b = *p;
  if (storage::TypeOf(b) != storage::PageType::kTableMeta) {
    return Errorf("%w: page %d is not a table meta page", storage::ErrCorrupt, page);
  }
  const uint8_t* q = b.data() + storage::kPageHead;
  const size_t payload = b.size() - storage::kPageHead;
  Meta m;
  m.rows = storage::Get64(q);
  m.next_row = storage::Get64(q + 8);
  const uint16_t c = storage::Get16(q + 16);
  // The stored count is checked against the page before any counter is read, since the loop below
  // trusts it. The 18 bytes are two 8-byte numbers and the 2-byte count; each counter takes 2 for
  // the id and 8 for the value.
  if (payload < 18 + 10 * size_t(c)) {
    return Errorf("%w: table meta page %d is malformed", storage::ErrCorrupt, page);
  }
  for (size_t i = 0; i < c; ++i) {
    const uint8_t* e = q + 18 + 10 * i;
    m.counter[storage::Get16(e)] = int64_t(storage::Get64(e + 2));
  }
  return m;
}

Status WriteMeta(storage::Pages& pages, storage::PageID page, const Meta& m) {
  const size_t size = pages.PageSize();
  // The same layout as ReadMeta checks, rounded down to whole counters. Too many are refused
  // before anything is written, so the old page stays.
  const size_t room = (size - storage::kPageHead - 18) / 10;
  if (m.counter.size() > room) {
    return Errorf("kovra: %d autoincrement counters do not fit a table meta page (at most %d)",
                  m.counter.size(), room);
  }
  Bytes b(size, 0);
  b[0] = uint8_t(storage::PageType::kTableMeta);
  uint8_t* q = b.data() + storage::kPageHead;
  storage::Put64(q, m.rows);
  storage::Put64(q + 8, m.next_row);
  storage::Put16(q + 16, uint16_t(m.counter.size()));
  size_t i = 0;
  for (const auto& [id, next] : m.counter) {
    uint8_t* e = q + 18 + 10 * i++;
    storage::Put16(e, id);
    storage::Put64(e + 2, uint64_t(next));
  }
  return pages.WritePage(page, b);
}

std::string SchemaDir(uint32_t id) {
  // Every read lists its schema's files under this name: written without a format pass.
  char digits[16];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, id);
  const size_t n = size_t(end - digits);
  std::string dir = "schemas/s";
  dir.reserve(dir.size() + 4 + n + 1 + 8);
  // Pads to at least four digits and does not cut longer ids: 7 gives s0007 and 12345 gives
  // s12345.
  if (n < 4) dir.append(4 - n, '0');
  dir.append(digits, n);
  dir += '/';
  return dir;
}

std::string PartitionFile(uint32_t id, int64_t partition) {
  return SchemaDir(id) + "p" + std::to_string(partition) + ".db";
}

}  // namespace kovra::table

#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "kovra/catalog/catalog.h"
#include "kovra/storage/errors.h"
#include "kovra/storage/pages.h"
#include "kovra/table/value.h"

namespace kovra::table {

using storage::Bytes;

// The corrupt-data error of a record that does not decode; wraps storage::ErrCorrupt.
extern const tavik::base::Error ErrMalformedRecord;

// The bytes of one stored value (zigzag or plain varints, float bits, text and bytes as is).
tavik::base::Status EncodeValue(const Value& v, Bytes& out);
// A stored value read back by the field's current type.
tavik::base::Result<Value> DecodeValue(const catalog::Field& field, std::span<const uint8_t> b);

// A row's record: (field id, length, value) for each non-null field. A null given to a field
// with a literal default is listed under the reserved id 0 (field ids start at 1; readers that
// do not know it skip it as a dropped field) so that it reads back as null, not as the default.
tavik::base::Result<Bytes> EncodeRecord(const catalog::Schema& schema,
                                        const std::vector<Value>& values);
// The record of `values` with the values of `set` (field place and value) put
// in their places, without a copy of the row.
tavik::base::Result<Bytes> EncodeRecord(const catalog::Schema& schema,
                                        const std::vector<Value>& values,
                                        std::span<const std::pair<size_t, Value>> set);
// The same record appended to `out` (left as it was on an error).
tavik::base::Status AppendRecord(const catalog::Schema& schema, const std::vector<Value>& values,
                                 std::span<const std::pair<size_t, Value>> set, Bytes& out);
// One value per schema field; absent fields take their literal default, else null.
tavik::base::Result<std::vector<Value>> DecodeRecord(const catalog::Schema& schema,
                                                     std::span<const uint8_t> b);
// The same into `vals`, reusing its memory (a scan decodes every row into one list).
tavik::base::Status DecodeRecordInto(const catalog::Schema& schema, std::span<const uint8_t> b,
                                     std::vector<Value>& vals);

// What decoding a schema's records needs from its fields, worked out once for many rows
// rather than for each.
struct RecordLayout {
  enum class Kind : uint8_t { kSigned, kUnsigned, kFloat, kBool, kBytes, kText };
  explicit RecordLayout(const catalog::Schema& schema);
  std::vector<int> place;  // by field id: the field's place, or -1
  std::vector<Kind> kind;  // by place
  // By place: what an absent field reads as (its literal default, else null).
  std::vector<Value> absent;
};
tavik::base::Status DecodeRecordInto(const catalog::Schema& schema, const RecordLayout& layout,
                                     std::span<const uint8_t> b, std::vector<Value>& vals);

// A stored value read in place: a text or bytes views the record it was read from (or the
// layout's default), so it lasts only as long as those bytes stay where they are.
using ValueView = std::variant<std::monostate, int64_t, uint64_t, double, std::string_view, bool,
                               std::span<const uint8_t>>;
// The values of a record as DecodeRecordInto reads them, without copying a text or bytes.
tavik::base::Status DecodeRecordViews(const RecordLayout& layout, std::span<const uint8_t> b,
                                      std::vector<ValueView>& vals);
// The record of `values` read in place with the values of `set` (field place and value) put in
// their places: what EncodeRecord gives for the owned values, without owning them.
tavik::base::Result<Bytes> EncodeRecord(const catalog::Schema& schema,
                                        std::span<const ValueView> values,
                                        std::span<const std::pair<size_t, Value>> set);
// The same record appended to `out` (left as it was on an error).
tavik::base::Status AppendRecord(const catalog::Schema& schema, std::span<const ValueView> values,
                                 std::span<const std::pair<size_t, Value>> set, Bytes& out);
// The view of a stored value, and the stored value of a view.
ValueView ViewOf(const Value& v);
Value Own(const ValueView& v);

// Appends the order-preserving key bytes of a stored value.
tavik::base::Status AppendKey(const Value& v, Bytes& out);
tavik::base::Result<Bytes> EncodeKey(const Value& v);
// Every 0x00 as 0x00 0xFF, then the terminator 0x00 0x01.
void EscapeKey(std::span<const uint8_t> b, Bytes& out);

// Varints of the formats.
void PutUvarint(Bytes& out, uint64_t v);
void PutVarint(Bytes& out, int64_t v);
// The value and the bytes read, or 0 bytes read when it does not decode.
std::pair<uint64_t, size_t> Uvarint(std::span<const uint8_t> b);
std::pair<int64_t, size_t> Varint(std::span<const uint8_t> b);

// The table-meta page in memory.
struct Meta {
  uint64_t rows = 0;
  uint64_t next_row = 1;
  std::map<uint16_t, int64_t> counter;  // field id -> next autoincrement value
};
tavik::base::Result<Meta> ReadMeta(storage::Pages& pages, storage::PageID page);
tavik::base::Status WriteMeta(storage::Pages& pages, storage::PageID page, const Meta& m);

// "schemas/s%04d/" and "schemas/s%04d/p<N>.db".
std::string SchemaDir(uint32_t schema_id);
std::string PartitionFile(uint32_t schema_id, int64_t partition);

}  // namespace kovra::table

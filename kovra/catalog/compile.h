#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "kovra/catalog/catalog.h"
#include "kovra/kovql/ast.h"

namespace kovra::catalog {

// A create_schema statement compiled: the new schema, whether it ended with .commit(), and
// the warnings to show beside the result.
struct CompiledSchema {
  Schema schema;
  bool commit = false;
  std::vector<std::string> warnings;
};

// A drop_schema statement compiled.
struct CompiledDrop {
  std::string name;
  bool commit = false;
};

// An alter_schema statement compiled: the changed copy of the schema and the storage work that
// makes stored rows and index trees agree with it.
struct AlterPlan {
  Schema schema;
  std::vector<Index> build;          // indexes of the final schema whose trees must be built
  std::vector<uint64_t> free;        // roots of trees no longer used (never 0)
  std::vector<std::string> recheck;  // fields whose stored values must be validated again
  bool commit = false;
  std::vector<std::string> changes;  // "add field x", "drop index y", ... in step order
  std::vector<std::string> warnings;  // new ones only: those of the old schema are not repeated
};

// The schema statements; the catalog is only read. Errors are positioned; a taken name in
// create_schema carries the code schema_exists, a missing schema in alter_schema not_found.
tavik::base::Result<CompiledSchema> CompileCreateSchema(const kovql::Statement& st,
                                                        const Catalog& cat);
tavik::base::Result<CompiledDrop> CompileDropSchema(const kovql::Statement& st, const Catalog& cat);
tavik::base::Result<AlterPlan> CompileAlterSchema(const kovql::Statement& st, const Catalog& cat);

// The key limit of the smallest pages a container can have (4096 bytes, 40 of them taken by
// the page cipher): a key field that fits it fits every container.
constexpr size_t kSmallestKeyLimit = (4096 - 40 - 16) / 8;

// One warning for each primary key or indexed field of type string with a declared max_length
// (other than the default) whose longest value (by
// max_length and encoding, with the row key an index entry carries) can make a key above
// `key_limit` bytes; a write of such a value is refused.
std::vector<std::string> KeyLimitWarnings(const Schema& s, size_t key_limit = kSmallestKeyLimit);

// One field definition compiled against `schema` (its fields and next field id, which it
// advances); the caller appends the field and its index, if any.
struct CompiledField {
  Field field;
  std::optional<Index> index;
};
tavik::base::Result<CompiledField> CompileField(Schema& schema, std::string_view name,
                                                kovql::Pos key_pos, const kovql::Value& v);

// The index option of a field: an index, or none for false.
tavik::base::Result<std::optional<Index>> CompileIndex(const Field& field, const kovql::Value& v);

// The partition and distribution steps of create_schema.
tavik::base::Result<Partition> CompilePartition(const Schema& schema, const kovql::Step& step);
tavik::base::Result<std::vector<Placement>> CompileDistribution(const Schema& schema,
                                                                const kovql::Step& step);
tavik::base::Result<Location> CompileLocation(const kovql::Value& v);

}  // namespace kovra::catalog

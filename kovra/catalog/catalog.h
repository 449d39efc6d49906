#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "kovra/catalog/temporal.h"
#include "kovra/catalog/types.h"

namespace kovra::catalog {

// Connection and query limits of a database.
struct Pool {
  int64_t max_connections = 64;
  int64_t max_concurrent_queries = 16;
  int64_t query_timeout_seconds = 30;  // 0: no limit

  tavik::base::Error Validate() const;
  bool operator==(const Pool&) const = default;
};

// A permission level: read < write < admin; any other text is level 0.
struct Permission {
  std::string name{};

  int Level() const;
  bool Covers(const Permission& wanted) const;
  bool operator==(const Permission&) const = default;
};

struct User {
  std::string name{};
  std::string password_hash{};  // encoded argon2id hash
  Instant created_at{};
  bool operator==(const User&) const = default;
};

struct Grant {
  std::string user{};
  std::string schema{};  // a schema name or "*"
  Permission permission{};
  bool operator==(const Grant&) const = default;
};

struct Privileges {
  std::vector<User> users{};
  std::vector<Grant> grants{};
  bool operator==(const Privileges&) const = default;
};

struct EnumItem {
  std::string key{};
  std::string label{};
  bool operator==(const EnumItem&) const = default;
};

// One rule on a field's values: range, regex, enum or password_hash.
struct Check {
  std::string kind{};
  std::optional<std::string> min{};
  std::optional<std::string> max{};
  std::string pattern{};
  std::vector<EnumItem> enum_items{};
  std::string algorithm{};
  std::string pepper{};  // the source reference env:NAME, never a pepper value

  std::string String() const;
  bool operator==(const Check&) const = default;
};

// A field default: a function (now, guid), null, or a literal's canonical text.
struct Default {
  std::string func{};
  std::string literal{};
  bool null = false;

  std::string String() const;
  bool operator==(const Default&) const = default;
};

struct Field {
  uint16_t id = 0;
  std::string name{};
  Type type{};
  int64_t max_length = 0;
  std::string encoding{};  // empty means utf8
  int64_t precision = 0;
  int64_t scale = 0;
  std::string format{};  // date format of a temporal field
  bool nullable = false;
  std::optional<Default> default_value{};
  bool primary_key = false;
  bool autoincrement = false;
  bool guid = false;
  std::vector<Check> checks{};

  bool operator==(const Field&) const = default;
};

struct Index {
  std::string name{};
  std::string field{};
  bool unique = false;
  std::string type{};
  bool primary = false;
  uint64_t root = 0;  // the index tree's root page, 0 before it is built

  bool operator==(const Index&) const = default;
};

// Range partitioning by one field: boundaries at start + n * period.
struct Partition {
  std::string field{};
  std::string strategy{};
  int64_t start = 0;
  int64_t period = 0;
  bool temporal = false;
  bool operator==(const Partition&) const = default;
};

// Where a range of partitions lives: local, file (path) or remote (address).
struct Location {
  std::string kind{};
  std::string path{};
  std::string address{};

  std::string String() const;
  bool operator==(const Location&) const = default;
};

struct Placement {
  int64_t start = 0;
  std::optional<int64_t> end{};  // absent: open to the top
  Location location{};
  std::string credential{};
  bool operator==(const Placement&) const = default;
};

// One table definition.
struct Schema {
  uint32_t id = 0;
  std::string name{};
  int64_t version = 0;
  Instant created_at{};
  std::vector<Field> fields{};
  std::vector<Index> indexes{};
  std::optional<Partition> partition{};
  std::vector<Placement> distribution{};
  uint16_t next_field_id = 0;
  uint64_t meta_page = 0;
  uint64_t root_page = 0;

  // The field of that name and its place, or nullptr and -1.
  const Field* FindField(std::string_view name, int* place = nullptr) const;
  Field* FindField(std::string_view name, int* place = nullptr);
  const Index* FindIndex(std::string_view name, int* place = nullptr) const;
  Index* FindIndex(std::string_view name, int* place = nullptr);
  // The place of the first primary-key field, or -1.
  int PrimaryKey() const;
  bool operator==(const Schema&) const = default;
};

// The schema dictionary of one database: identity, limits, schemas, users and grants.
struct Catalog {
  int64_t format = 1;
  std::string database_id{};
  Instant created_at{};
  std::string encoding{};
  Pool pool{};
  std::vector<Schema> schemas{};
  Privileges privileges{};
  uint32_t next_schema_id = 0;

  const Schema* FindSchema(std::string_view name) const;
  Schema* FindSchema(std::string_view name);
  const User* FindUser(std::string_view name) const;

  tavik::base::Error AddSchema(Schema schema, Instant now);
  tavik::base::Error DropSchema(std::string_view name);
  tavik::base::Error AddUser(std::string_view name, std::string_view hash, Instant now);
  tavik::base::Error SetUserPassword(std::string_view name, std::string_view hash);
  tavik::base::Error DropUser(std::string_view name);
  tavik::base::Error SetGrant(std::string_view user, std::string_view schema,
                              std::string_view permission);
  tavik::base::Error RevokeGrant(std::string_view user, std::string_view schema);
  // True when the user's strongest grant on the schema or on "*" covers `wanted`.
  bool Allowed(std::string_view user, std::string_view schema, std::string_view wanted) const;

  // A deep copy: exactly what saving and reloading would give.
  Catalog Clone() const;
  bool operator==(const Catalog&) const = default;
};

// The sentinel that every unreadable catalog document wraps, and the test for it.
const tavik::base::Error& ErrBadCatalog();
bool IsBadCatalog(const tavik::base::Error& err);

// A new catalog: format 1, a fresh random id, utf8, default limits, no schemas or users.
Catalog New(Instant now);
// The catalog document: compact JSON, members in a fixed order.
std::string Encode(const Catalog& c);
std::string EncodeSchema(const Schema& s);
tavik::base::Result<Catalog> Decode(std::string_view bytes);
tavik::base::Result<Schema> DecodeSchema(std::string_view bytes);

// The layout that reads and writes a temporal field (its format, else the type's ISO form).
Layout FieldLayout(const Field& field);
// A point in time from a text value of a temporal field: its format first, then ISO 8601.
tavik::base::Result<Instant> ParseTemporal(const Field& field, std::string_view text);

}  // namespace kovra::catalog

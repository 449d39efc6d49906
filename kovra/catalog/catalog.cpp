/*
 * Looks up and changes a catalog's schemas, users and grants in memory, and turns checks, defaults
 * and locations into display text. Lookups by name scan a vector through one shared template. The
 * changing methods test their input before they touch the lists, so a refused call leaves the
 * catalog as it was. Grants refer to users and schemas by name: the user must exist first, the
 * schema need not. Temporal fields also get their layout here, for reading and writing text.
 */
#include "kovra/catalog/catalog.h"

#include "base/format.h"
#include "kovra/catalog/errcode.h"
#include "kovra/catalog/names.h"

namespace kovra::catalog {

namespace base = tavik::base;

base::Error Pool::Validate() const {
  if (max_connections < 1 || max_connections > 10000) {
    return base::Errorf("max_connections must be between 1 and 10000 (got %d)", max_connections);
  }
  if (max_concurrent_queries < 1 || max_concurrent_queries > 10000) {
    return base::Errorf("max_concurrent_queries must be between 1 and 10000 (got %d)",
                        max_concurrent_queries);
  }
  if (query_timeout_seconds < 0 || query_timeout_seconds > 86400) {
    return base::Errorf(
        "query_timeout must be between 0 (no limit) and 86400 seconds (got %d)",
        query_timeout_seconds);
  }
  return {};
}

int Permission::Level() const {
  if (name == "read") return 1;
  if (name == "write") return 2;
  if (name == "admin") return 3;
  return 0;
}

bool Permission::Covers(const Permission& wanted) const {
  // An unknown wanted name has level 0, which any level would reach, so it is refused first;
  // otherwise a user with no grant would pass a check for "bogus".
  return wanted.Level() > 0 && Level() >= wanted.Level();
}

std::string Check::String() const {
  if (kind == "range") {
    std::string out;
    if (min) out = "min " + *min;
    if (max) out += (out.empty() ? "max " : ", max ") + *max;
    return out;
  }
  if (kind == "regex") return "regex " + pattern;
  if (kind == "enum") {
    std::string out = "enum ";
    for (size_t n = 0; n < enum_items.size(); ++n) {
      if (n > 0) out += ", ";
      out += enum_items[n].key + "=" + enum_items[n].label;
    }
    return out;
  }
  if (kind == "password_hash") {
    std::string out = "password_hash " + algorithm;
    if (!pepper.empty()) out += ", pepper " + pepper;
    return out;
  }
  return kind;
}

std::string Default::String() const {
  // The order decides when several members are set: a function wins over null, and null over the
  // literal.
  if (!func.empty()) return func + "()";
  if (null) return "null";
  return literal;
}

std::string Location::String() const {
  if (kind == "file") return "file " + path;
  if (kind == "remote") return "remote " + address;
  return kind;
}

namespace {
// The caller names T so that a const list yields const pointers. The result points into the
// vector, so adding or erasing elements can leave it dangling.
template <class T, class Vec>
T* Find(Vec& list, std::string_view name, int* place) {
  for (size_t n = 0; n < list.size(); ++n) {
    if (list[n].name == name) {
      if (place) *place = static_cast<int>(n);
      return &list[n];
    }
  }
  if (place) *place = -1;
  return nullptr;
}
}  // namespace

const Field* Schema::FindField(std::string_view name, int* place) const {
  return Find<const Field>(fields, name, place);
}
Field* Schema::FindField(std::string_view name, int* place) {
  return Find<Field>(fields, name, place);
}
const Index* Schema::FindIndex(std::string_view name, int* place) const {
  return Find<const Index>(indexes, name, place);
}
Index* Schema::FindIndex(std::string_view name, int* place) {
  return Find<Index>(indexes, name, place);
}

int Schema::PrimaryKey() const {
  for (size_t n = 0; n < fields.size(); ++n) {
    if (fields[n].primary_key) return static_cast<int>(n);
  }
  return -1;
}

const Schema* Catalog::FindSchema(std::string_view name) const {
  return Find<const Schema>(schemas, name, nullptr);
}
Schema* Catalog::FindSchema(std::string_view name) { return Find<Schema>(schemas, name, nullptr); }
const User* Catalog::FindUser(std::string_view name) const {
  return Find<const User>(privileges.users, name, nullptr);
}

base::Error Catalog::AddSchema(Schema schema, Instant now) {
  if (FindSchema(schema.name)) {
    return errcode::Wrap(errcode::kSchemaExists,
                         base::Errorf("schema '%s' already exists", schema.name));
  }
  // The counter moves only after the name test, so a refused schema uses up no id, and dropping a
  // schema does not turn it back.
  schema.id = next_schema_id++;
  schema.version = 1;
  // Clearing the offset keeps the same instant and only changes its form to UTC.
  now.offset = 0;
  schema.created_at = now;
  schemas.push_back(std::move(schema));
  return {};
}

base::Error Catalog::DropSchema(std::string_view name) {
  for (auto it = schemas.begin(); it != schemas.end(); ++it) {
    if (it->name == name) {
      // Grants on this name stay in the list, so a later schema with the same name falls under
      // them again.
      schemas.erase(it);
      return {};
    }
  }
  return errcode::Wrap(errcode::kNotFound, base::Errorf("schema '%s' does not exist", name));
}

namespace {
base::Error CheckHash(std::string_view hash) {
  if (!hash.starts_with("$argon2id$")) {
    return base::Errorf("password must be stored as an argon2id hash");
  }
  return {};
}
}  // namespace

base::Error Catalog::AddUser(std::string_view name, std::string_view hash, Instant now) {
  // The order of the tests decides the message: a taken name with a bad hash reports the hash.
  if (base::Error e = ValidName("user", name)) return e;
  if (base::Error e = CheckHash(hash)) return e;
  if (FindUser(name)) return base::Errorf("user '%s' already exists", name);
  now.offset = 0;
  privileges.users.push_back(User{std::string(name), std::string(hash), now});
  return {};
}

base::Error Catalog::SetUserPassword(std::string_view name, std::string_view hash) {
  if (base::Error e = CheckHash(hash)) return e;
  User* u = Find<User>(privileges.users, name, nullptr);
  if (!u) return base::Errorf("user '%s' does not exist", name);
  u->password_hash = hash;
  return {};
}

base::Error Catalog::DropUser(std::string_view name) {
  int place = -1;
  if (!Find<User>(privileges.users, name, &place)) {
    return base::Errorf("user '%s' does not exist", name);
  }
  privileges.users.erase(privileges.users.begin() + place);
  // Grants are tied to the name, so any left behind would pass to a later user created under it.
  std::erase_if(privileges.grants, [&](const Grant& g) { return g.user == name; });
  return {};
}

base::Error Catalog::SetGrant(std::string_view user, std::string_view schema,
                              std::string_view permission) {
  if (!FindUser(user)) return base::Errorf("user '%s' does not exist", user);
  if (schema != "*") {
    if (base::Error e = ValidName("schema", schema)) return e;
  }
  const Permission p{std::string(permission)};
  if (p.Level() == 0) return base::Errorf("invalid permission %q", permission);
  // Replacing in place keeps one grant per user and schema, so a second call can lower a
  // permission as well as raise it.
  for (Grant& g : privileges.grants) {
    if (g.user == user && g.schema == schema) {
      g.permission = p;
      return {};
    }
  }
  privileges.grants.push_back(Grant{std::string(user), std::string(schema), p});
  return {};
}

base::Error Catalog::RevokeGrant(std::string_view user, std::string_view schema) {
  for (auto it = privileges.grants.begin(); it != privileges.grants.end(); ++it) {
    if (it->user == user && it->schema == schema) {
      privileges.grants.erase(it);
      return {};
    }
  }
  return base::Errorf("user '%s' has no grant on '%s'", user, schema);
}

bool Catalog::Allowed(std::string_view user, std::string_view schema,
                      std::string_view wanted) const {
  // The strongest match wins, whatever its order or scope: admin on "*" with read on "orders"
  // still allows admin on "orders". With no match the empty permission stays at level 0 and covers
  // nothing.
  Permission best;
  for (const Grant& g : privileges.grants) {
    if (g.user != user || (g.schema != schema && g.schema != "*")) continue;
    if (g.permission.Level() > best.Level()) best = g.permission;
  }
  return best.Covers(Permission{std::string(wanted)});
}

Layout FieldLayout(const Field& field) {
  // The flags say whether the value has a date part and a time part: "date" passes true and false,
  // "time" false and true. A format that DateLayout refuses, the empty one included, falls back to
  // the ISO layout.
  base::Result<Layout> l = DateLayout(field.format, field.type != "time", field.type != "date");
  if (l.ok()) return std::move(l.value());
  return ISOLayout(field.type);
}

base::Result<Instant> ParseTemporal(const Field& field, std::string_view text) {
  const bool own_format = !field.format.empty() && field.format != "iso8601";
  // With format dd.mm.yyyy, "05.03.2026" is read here, while "2026-03-05" fails here and is left
  // to the ISO parser below.
  if (own_format) {
    base::Result<Instant> t = FieldLayout(field).Parse(text);
    if (t.ok()) return t;
  }
  base::Result<Instant> t = ParseTemporalISO(field.type, text);
  if (t.ok() || !own_format) return t;
  return base::Errorf("'%s' is not a valid %s (format %s or ISO 8601)", text, field.type,
                      field.format);
}

}  // namespace kovra::catalog

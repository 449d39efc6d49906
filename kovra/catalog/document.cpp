// The catalog document: written by our own writer (member order and omit rules are fixed),
// read with Boost.JSON.
#include <sys/random.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cassert>
#include <limits>
#include <memory>

#include "base/format.h"
#include "base/jsonstring.h"
#include "kovra/catalog/catalog.h"

namespace kovra::catalog {

namespace base = tavik::base;
namespace json = boost::json;

namespace {

// Marks an error by type, so IsBadCatalog can recognise it whatever its message says.
struct BadCatalogTag : base::ErrorDetail {};

// Appends members of one JSON object, commas included.
class ObjectWriter {
 public:
  // The braces follow the writer's lifetime: the constructor opens the object and the destructor
  // closes it. A nested writer must therefore go out of scope before the parent writes its next
  // key.
  explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  ~ObjectWriter() { out_.push_back('}'); }
  // A copy would append a second closing brace when destroyed.
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  // Returns the buffer right after the colon, and the caller must append exactly one value there.
  // The key is written without escaping, which holds because callers pass plain literals. As a
  // second member, Int("precision", 12) adds ,"precision":12 to the buffer.
  std::string& Key(std::string_view key) {
    if (!first_) out_.push_back(',');
    first_ = false;
    out_.push_back('"');
    out_.append(key);
    out_ += "\":";
    return out_;
  }
  void Str(std::string_view key, std::string_view v) { base::AppendJSONString(Key(key), v); }
  void Int(std::string_view key, int64_t v) { Key(key) += std::to_string(v); }
  void Uint(std::string_view key, uint64_t v) { Key(key) += std::to_string(v); }
  void Bool(std::string_view key, bool v) { Key(key) += v ? "true" : "false"; }
  void Time(std::string_view key, const Instant& t) { Str(key, FormatRFC3339(t)); }

 private:
  std::string& out_;
  bool first_ = true;
};

// An empty list becomes null rather than [], and Reader::List turns null back into an empty
// vector. Callers that want the member left out altogether test for empty before they call Key,
// because a key once written needs a value.
template <class T, class F>
void List(std::string& out, const std::vector<T>& items, F write) {
  if (items.empty()) {
    out += "null";
    return;
  }
  out.push_back('[');
  for (size_t n = 0; n < items.size(); ++n) {
    if (n > 0) out.push_back(',');
    write(out, items[n]);
  }
  out.push_back(']');
}

// min and max are optionals, so a bound that is set is written even when its text is empty; the
// plain strings are left out when empty.
void WriteCheck(std::string& out, const Check& c) {
  ObjectWriter w(out);
  w.Str("kind", c.kind);
  if (c.min) w.Str("min", *c.min);
  if (c.max) w.Str("max", *c.max);
  if (!c.pattern.empty()) w.Str("pattern", c.pattern);
  if (!c.enum_items.empty()) {
    List(w.Key("enum"), c.enum_items, [](std::string& o, const EnumItem& e) {
      ObjectWriter item(o);
      item.Str("key", e.key);
      item.Str("label", e.label);
    });
  }
  if (!c.algorithm.empty()) w.Str("algorithm", c.algorithm);
  if (!c.pepper.empty()) w.Str("pepper", c.pepper);
}

// Zero numbers, empty strings and most false flags are omitted. The reader leaves a missing member
// at the value its struct starts with, so an omitted value must match that starting value.
// nullable is written in both states and does not depend on this.
void WriteField(std::string& out, const Field& f) {
  ObjectWriter w(out);
  w.Uint("id", f.id);
  w.Str("name", f.name);
  w.Str("type", f.type);
  if (f.max_length != 0) w.Int("max_length", f.max_length);
  if (!f.encoding.empty()) w.Str("encoding", f.encoding);
  if (f.precision != 0) w.Int("precision", f.precision);
  if (f.scale != 0) w.Int("scale", f.scale);
  if (!f.format.empty()) w.Str("format", f.format);
  w.Bool("nullable", f.nullable);
  // The object itself records that a default exists. A default with an empty literal, no func and
  // null unset is written as {}, and ReadField still creates a Default from that.
  if (f.default_value) {
    ObjectWriter d(w.Key("default"));
    if (!f.default_value->func.empty()) d.Str("func", f.default_value->func);
    if (!f.default_value->literal.empty()) d.Str("literal", f.default_value->literal);
    if (f.default_value->null) d.Bool("null", true);
  }
  if (f.primary_key) w.Bool("primary_key", true);
  if (f.autoincrement) w.Bool("autoincrement", true);
  if (f.guid) w.Bool("guid", true);
  if (!f.checks.empty()) List(w.Key("checks"), f.checks, WriteCheck);
}

void WriteIndex(std::string& out, const Index& i) {
  ObjectWriter w(out);
  w.Str("name", i.name);
  w.Str("field", i.field);
  w.Bool("unique", i.unique);
  w.Str("type", i.type);
  if (i.primary) w.Bool("primary", true);
  if (i.root != 0) w.Uint("root_page", i.root);
}

void WritePlacement(std::string& out, const Placement& p) {
  ObjectWriter w(out);
  w.Int("start", p.start);
  // Tests whether an end is set, not its value, so an end of 0 is written and stays distinct from
  // no end.
  if (p.end) w.Int("end", *p.end);
  {
    // The inner scope closes the location object before credential is written; without it the
    // credential member would land inside location.
    ObjectWriter l(w.Key("location"));
    l.Str("kind", p.location.kind);
    if (!p.location.path.empty()) l.Str("path", p.location.path);
    if (!p.location.address.empty()) l.Str("address", p.location.address);
  }
  if (!p.credential.empty()) w.Str("credential", p.credential);
}

// Serves both Encode and EncodeSchema, so a schema has the same text alone and inside the catalog.
// ReadSchema is its counterpart: a member added here needs a branch there, or it is dropped on
// reading.
void WriteSchema(std::string& out, const Schema& s) {
  ObjectWriter w(out);
  w.Uint("id", s.id);
  w.Str("name", s.name);
  w.Int("version", s.version);
  w.Time("created_at", s.created_at);
  List(w.Key("fields"), s.fields, WriteField);
  if (!s.indexes.empty()) List(w.Key("indexes"), s.indexes, WriteIndex);
  if (s.partition) {
    // The writer ends with this block, which closes the partition object before distribution
    // begins.
    ObjectWriter p(w.Key("partition"));
    p.Str("field", s.partition->field);
    p.Str("strategy", s.partition->strategy);
    p.Int("start", s.partition->start);
    p.Int("period", s.partition->period);
    if (s.partition->temporal) p.Bool("temporal", true);
  }
  if (!s.distribution.empty()) List(w.Key("distribution"), s.distribution, WritePlacement);
  w.Uint("next_field_id", s.next_field_id);
  w.Uint("meta_page", s.meta_page);
  w.Uint("root_page", s.root_page);
}

// Reads members of the catalog types; the first type mismatch is kept as the error.
class Reader {
 public:
  // Once set, the read methods return without doing anything, so the Read functions chain calls
  // without checking and the decoders test this once at the end. Values read up to then are
  // incomplete and must not be used.
  base::Error err;

  // Calls each for the members in turn and stops at the first error. A null value counts as an
  // absent object, and a key that the callback does not name is skipped without an error.
  template <class F>
  void Object(const json::value& v, std::string_view what, F each) {
    if (err || v.is_null()) return;
    if (!v.is_object()) {
      Fail(what, "an object");
      return;
    }
    for (const auto& kv : v.get_object()) {
      each(std::string_view(kv.key()), kv.value());
      if (err) return;
    }
  }

  template <class T, class F>
  void List(const json::value& v, std::string_view what, std::vector<T>& out, F item) {
    if (err) return;
    // Cleared before the null test, so null gives an empty list instead of keeping earlier items.
    out.clear();
    if (v.is_null()) return;
    if (!v.is_array()) {
      Fail(what, "a list");
      return;
    }
    for (const json::value& e : v.get_array()) {
      // Each element starts from a fresh value, so a member missing in one item cannot inherit
      // that of the item before. An item that fails is not appended.
      T t{};
      item(e, t);
      if (err) return;
      out.push_back(std::move(t));
    }
  }

  // null leaves out untouched, the same result as a missing member. The scalar readers below
  // follow this rule too.
  void Str(const json::value& v, std::string_view what, std::string& out) {
    if (err || v.is_null()) return;
    if (!v.is_string()) return Fail(what, "a string");
    out.assign(v.get_string().data(), v.get_string().size());
  }
  void OptStr(const json::value& v, std::string_view what, std::optional<std::string>& out) {
    if (err || v.is_null()) return;
    // Reached only for a value that is not null, so null keeps the optional as it was. Str then
    // fills the new string or sets err.
    out.emplace();
    Str(v, what, *out);
  }
  void Bool(const json::value& v, std::string_view what, bool& out) {
    if (err || v.is_null()) return;
    if (!v.is_bool()) return Fail(what, "a boolean");
    out = v.get_bool();
  }
  // The parsed kind decides: 5 is accepted, while 5.0 is a double and fails. An unsigned value
  // passes only if it fits, so 9223372036854775808, one above the int64 maximum, is an error and
  // does not turn negative.
  void Int(const json::value& v, std::string_view what, int64_t& out) {
    if (err || v.is_null()) return;
    if (v.is_int64()) {
      out = v.get_int64();
    } else if (v.is_uint64() && v.get_uint64() <= uint64_t(std::numeric_limits<int64_t>::max())) {
      out = static_cast<int64_t>(v.get_uint64());
    } else {
      Fail(what, "a signed 64-bit integer");
    }
  }
  void OptInt(const json::value& v, std::string_view what, std::optional<int64_t>& out) {
    if (err || v.is_null()) return;
    out.emplace();
    Int(v, what, *out);
  }
  // Takes either integer kind, since the parser may hold a non-negative number as signed, then
  // checks the range of the target type before narrowing. With a 32-bit U, 4294967296 is refused
  // instead of wrapping to 0.
  template <class U>
  void Uint(const json::value& v, std::string_view what, U& out) {
    if (err || v.is_null()) return;
    uint64_t u = 0;
    if (v.is_uint64()) {
      u = v.get_uint64();
    } else if (v.is_int64() && v.get_int64() >= 0) {
      u = static_cast<uint64_t>(v.get_int64());
    } else {
      return Fail(what, "an unsigned integer");
    }
    if (u > std::numeric_limits<U>::max()) return Fail(what, "a smaller unsigned integer");
    out = static_cast<U>(u);
  }
  void Time(const json::value& v, std::string_view what, Instant& out) {
    if (err || v.is_null()) return;
    if (!v.is_string()) return Fail(what, "an RFC 3339 time");
    base::Result<Instant> t = ParseTemporalISO(
        "timestamp", std::string_view(v.get_string().data(), v.get_string().size()));
    if (!t.ok()) return Fail(what, "an RFC 3339 time");
    out = *t;
    // Times are kept with offset 0, as New does for a new catalog.
    out.offset = 0;
  }

 private:
  // Overwrites err without looking at it; the first error survives because the callers return
  // early once err is set.
  void Fail(std::string_view what, std::string_view want) {
    err = base::Errorf("%s must be %s", what, want);
  }
};

// The key names must stay the same as those in WriteCheck. Keys may come in any order.
void ReadCheck(Reader& r, const json::value& v, Check& c) {
  r.Object(v, "check", [&](std::string_view k, const json::value& m) {
    if (k == "kind") r.Str(m, "check kind", c.kind);
    else if (k == "min") r.OptStr(m, "check min", c.min);
    else if (k == "max") r.OptStr(m, "check max", c.max);
    else if (k == "pattern") r.Str(m, "check pattern", c.pattern);
    else if (k == "algorithm") r.Str(m, "check algorithm", c.algorithm);
    else if (k == "pepper") r.Str(m, "check pepper", c.pepper);
    else if (k == "enum") {
      // item is the fresh element that Reader::List appends after this callback returns without an
      // error.
      r.List(m, "check enum", c.enum_items, [&](const json::value& e, EnumItem& item) {
        r.Object(e, "enum item", [&](std::string_view ek, const json::value& ev) {
          if (ek == "key") r.Str(ev, "enum key", item.key);
          else if (ek == "label") r.Str(ev, "enum label", item.label);
        });
      });
    }
  });
}

void ReadField(Reader& r, const json::value& v, Field& f) {
  r.Object(v, "field", [&](std::string_view k, const json::value& m) {
    if (k == "id") r.Uint(m, "field id", f.id);
    else if (k == "name") r.Str(m, "field name", f.name);
    else if (k == "type") r.Str(m, "field type", f.type);
    else if (k == "max_length") r.Int(m, "max_length", f.max_length);
    else if (k == "encoding") r.Str(m, "encoding", f.encoding);
    else if (k == "precision") r.Int(m, "precision", f.precision);
    else if (k == "scale") r.Int(m, "scale", f.scale);
    else if (k == "format") r.Str(m, "format", f.format);
    else if (k == "nullable") r.Bool(m, "nullable", f.nullable);
    else if (k == "primary_key") r.Bool(m, "primary_key", f.primary_key);
    else if (k == "autoincrement") r.Bool(m, "autoincrement", f.autoincrement);
    else if (k == "guid") r.Bool(m, "guid", f.guid);
    else if (k == "checks") {
      r.List(m, "checks", f.checks, [&](const json::value& e, Check& c) { ReadCheck(r, e, c); });
    } else if (k == "default" && !m.is_null()) {
      // Filled aside and assigned afterwards, so the presence of the object is what sets the
      // optional, even if it has no members. A null default is kept out by the condition above and
      // leaves the field without one.
      Default d;
      r.Object(m, "default", [&](std::string_view dk, const json::value& dv) {
        if (dk == "func") r.Str(dv, "default func", d.func);
        else if (dk == "literal") r.Str(dv, "default literal", d.literal);
        else if (dk == "null") r.Bool(dv, "default null", d.null);
      });
      f.default_value = std::move(d);
    }
  });
}

void ReadIndex(Reader& r, const json::value& v, Index& i) {
  r.Object(v, "index", [&](std::string_view k, const json::value& m) {
    if (k == "name") r.Str(m, "index name", i.name);
    else if (k == "field") r.Str(m, "index field", i.field);
    else if (k == "unique") r.Bool(m, "index unique", i.unique);
    else if (k == "type") r.Str(m, "index type", i.type);
    else if (k == "primary") r.Bool(m, "index primary", i.primary);
    else if (k == "root_page") r.Uint(m, "index root_page", i.root);
  });
}

void ReadPlacement(Reader& r, const json::value& v, Placement& p) {
  r.Object(v, "placement", [&](std::string_view k, const json::value& m) {
    if (k == "start") r.Int(m, "placement start", p.start);
    else if (k == "end") r.OptInt(m, "placement end", p.end);
    else if (k == "credential") r.Str(m, "credential", p.credential);
    else if (k == "location") {
      r.Object(m, "location", [&](std::string_view lk, const json::value& lv) {
        if (lk == "kind") r.Str(lv, "location kind", p.location.kind);
        else if (lk == "path") r.Str(lv, "location path", p.location.path);
        else if (lk == "address") r.Str(lv, "location address", p.location.address);
      });
    }
  });
}

// Reads what WriteSchema writes, handing nested lists to ReadField, ReadIndex and ReadPlacement.
// It returns nothing: the caller has to look at r.err before using s.
void ReadSchema(Reader& r, const json::value& v, Schema& s) {
  r.Object(v, "schema", [&](std::string_view k, const json::value& m) {
    if (k == "id") r.Uint(m, "schema id", s.id);
    else if (k == "name") r.Str(m, "schema name", s.name);
    else if (k == "version") r.Int(m, "version", s.version);
    else if (k == "created_at") r.Time(m, "schema created_at", s.created_at);
    else if (k == "next_field_id") r.Uint(m, "next_field_id", s.next_field_id);
    else if (k == "meta_page") r.Uint(m, "meta_page", s.meta_page);
    else if (k == "root_page") r.Uint(m, "root_page", s.root_page);
    else if (k == "fields") {
      r.List(m, "fields", s.fields, [&](const json::value& e, Field& f) { ReadField(r, e, f); });
    } else if (k == "indexes") {
      r.List(m, "indexes", s.indexes, [&](const json::value& e, Index& i) { ReadIndex(r, e, i); });
    } else if (k == "distribution") {
      r.List(m, "distribution", s.distribution,
             [&](const json::value& e, Placement& p) { ReadPlacement(r, e, p); });
    } else if (k == "partition" && !m.is_null()) {
      // As with a field's default, the object's presence sets the optional; null means no
      // partition.
      Partition p;
      r.Object(m, "partition", [&](std::string_view pk, const json::value& pv) {
        if (pk == "field") r.Str(pv, "partition field", p.field);
        else if (pk == "strategy") r.Str(pv, "partition strategy", p.strategy);
        else if (pk == "start") r.Int(pv, "partition start", p.start);
        else if (pk == "period") r.Int(pv, "partition period", p.period);
        else if (pk == "temporal") r.Bool(pv, "partition temporal", p.temporal);
      });
      s.partition = std::move(p);
    }
  });
}

// Wraps ErrBadCatalog so that IsBadCatalog holds for the result, while the detail is carried over
// as text only.
base::Error Bad(const base::Error& detail) {
  return base::Errorf("%w: %s", ErrBadCatalog(), detail.Message());
}

// Uses the error_code overload of parse, so malformed text comes back as a Bad error and not as an
// exception.
base::Result<json::value> ParseJSON(std::string_view bytes) {
  boost::system::error_code ec;
  json::value v = json::parse(json::string_view(bytes.data(), bytes.size()), ec);
  if (ec) return Bad(base::Error(ec.message()));
  return v;
}

}  // namespace

// One shared instance, built on the first call; C++ makes the initialisation of a local static
// thread-safe.
const base::Error& ErrBadCatalog() {
  static const base::Error kErr("catalog: unreadable or unsupported catalog document",
                                std::make_shared<BadCatalogTag>());
  return kErr;
}

// Searches by the tag's type, so errors that wrap ErrBadCatalog with more detail, as Bad does,
// match as well.
bool IsBadCatalog(const base::Error& err) { return err.As<BadCatalogTag>() != nullptr; }

// Builds a catalog with no schemas added and a random id of 16 bytes, spelled as 32 lowercase hex
// digits.
Catalog New(Instant now) {
  unsigned char id[16] = {};
  size_t got = 0;
  while (got < sizeof id) {
    // getrandom may deliver fewer bytes than asked for or be interrupted by a signal, so the loop
    // asks for the rest. After 10 bytes, the next call requests 6 at id + 10. The id is used only
    // when all 16 bytes are filled.
    const ssize_t n = getrandom(id + got, sizeof id - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  Catalog c;
  for (unsigned char b : id) {
    // High half first: the byte 0xAF becomes "af".
    c.database_id.push_back(kHex[b >> 4]);
    c.database_id.push_back(kHex[b & 15]);
  }
  now.offset = 0;
  c.created_at = now;
  c.encoding = "utf8";
  c.next_schema_id = 1;
  return c;
}

std::string EncodeSchema(const Schema& s) {
  std::string out;
  WriteSchema(out, s);
  return out;
}

std::string Encode(const Catalog& c) {
  std::string out;
  // A size guess to save reallocations, not a limit: three schemas reserve 256 + 3 * 512 = 1792
  // bytes, and longer output still grows the string.
  out.reserve(256 + 512 * c.schemas.size());
  ObjectWriter w(out);
  w.Int("format", c.format);
  w.Str("database_id", c.database_id);
  w.Time("created_at", c.created_at);
  w.Str("encoding", c.encoding);
  {
    // Scoped so that the pool object is closed before schemas is written; the privileges block
    // below does the same ahead of next_schema_id.
    ObjectWriter p(w.Key("pool"));
    p.Int("max_connections", c.pool.max_connections);
    p.Int("max_concurrent_queries", c.pool.max_concurrent_queries);
    p.Int("query_timeout_seconds", c.pool.query_timeout_seconds);
  }
  List(w.Key("schemas"), c.schemas, WriteSchema);
  {
    ObjectWriter p(w.Key("privileges"));
    List(p.Key("users"), c.privileges.users, [](std::string& o, const User& u) {
      ObjectWriter uw(o);
      uw.Str("name", u.name);
      uw.Str("password_hash", u.password_hash);
      uw.Time("created_at", u.created_at);
    });
    // Left out when there are no grants, whereas users is written in any case and shows as null
    // when empty.
    if (!c.privileges.grants.empty()) {
      List(p.Key("grants"), c.privileges.grants, [](std::string& o, const Grant& g) {
        ObjectWriter gw(o);
        gw.Str("user", g.user);
        gw.Str("schema", g.schema);
        gw.Str("permission", g.permission.name);
      });
    }
  }
  w.Uint("next_schema_id", c.next_schema_id);
  return out;
}

// Parses, fills a Catalog member by member, then checks in order: type errors, the format number,
// the pool limits. Each failure gives an error that IsBadCatalog recognises, and no partly read
// catalog is returned.
base::Result<Catalog> Decode(std::string_view bytes) {
  base::Result<json::value> doc = ParseJSON(bytes);
  if (!doc.ok()) return doc.error();
  Catalog c;
  // Cleared so that a document without a format fails the check for 1 below instead of passing on
  // the value a Catalog starts with.
  c.format = 0;
  // Same idea for the pool: limits missing from the document reach Validate as 0, not as the
  // starting values.
  c.pool = Pool{0, 0, 0};
  Reader r;
  // Needed because Reader::Object takes null as absent: a document consisting of null would
  // otherwise get past this point without a type error.
  if (!doc->is_object()) return Bad(base::Error("the document must be an object"));
  r.Object(*doc, "catalog", [&](std::string_view k, const json::value& m) {
    if (k == "format") r.Int(m, "format", c.format);
    else if (k == "database_id") r.Str(m, "database_id", c.database_id);
    else if (k == "created_at") r.Time(m, "created_at", c.created_at);
    else if (k == "encoding") r.Str(m, "encoding", c.encoding);
    else if (k == "next_schema_id") r.Uint(m, "next_schema_id", c.next_schema_id);
    else if (k == "schemas") {
      r.List(m, "schemas", c.schemas, [&](const json::value& e, Schema& s) { ReadSchema(r, e, s); });
    } else if (k == "pool") {
      r.Object(m, "pool", [&](std::string_view pk, const json::value& pv) {
        if (pk == "max_connections") r.Int(pv, "max_connections", c.pool.max_connections);
        else if (pk == "max_concurrent_queries")
          r.Int(pv, "max_concurrent_queries", c.pool.max_concurrent_queries);
        else if (pk == "query_timeout_seconds")
          r.Int(pv, "query_timeout_seconds", c.pool.query_timeout_seconds);
      });
    } else if (k == "privileges") {
      r.Object(m, "privileges", [&](std::string_view pk, const json::value& pv) {
        if (pk == "users") {
          r.List(pv, "users", c.privileges.users, [&](const json::value& e, User& u) {
            r.Object(e, "user", [&](std::string_view uk, const json::value& uv) {
              if (uk == "name") r.Str(uv, "user name", u.name);
              else if (uk == "password_hash") r.Str(uv, "password_hash", u.password_hash);
              else if (uk == "created_at") r.Time(uv, "user created_at", u.created_at);
            });
          });
        } else if (pk == "grants") {
          r.List(pv, "grants", c.privileges.grants, [&](const json::value& e, Grant& g) {
            r.Object(e, "grant", [&](std::string_view gk, const json::value& gv) {
              if (gk == "user") r.Str(gv, "grant user", g.user);
              else if (gk == "schema") r.Str(gv, "grant schema", g.schema);
              else if (gk == "permission") r.Str(gv, "grant permission", g.permission.name);
            });
          });
        }
      });
    }
  });
  // Comes before the format check, so a document that has both a mistyped member and another
  // format number is reported for the member.
  if (r.err) return Bad(r.err);
  if (c.format != 1) {
    return base::Errorf("%w: format %d, supported %d", ErrBadCatalog(), c.format, 1);
  }
  if (base::Error e = c.pool.Validate()) return Bad(e);
  return c;
}

// Counterpart of EncodeSchema. A lone schema carries no format number, so there is no version
// check here.
base::Result<Schema> DecodeSchema(std::string_view bytes) {
  base::Result<json::value> doc = ParseJSON(bytes);
  if (!doc.ok()) return doc.error();
  Schema s;
  Reader r;
  ReadSchema(r, *doc, s);
  if (r.err) return Bad(r.err);
  return s;
}

// Copies by writing the catalog out and reading it back, so the clone holds what the document
// format carries, and a member added to Catalog must be added to Encode and Decode to survive.
// Decode also validates the pool, so the assertion expects valid limits. Where assertions are
// disabled, a failed round trip falls back to a plain copy.
Catalog Catalog::Clone() const {
  base::Result<Catalog> c = Decode(Encode(*this));
  assert(c.ok());
  return c.ok() ? std::move(c.value()) : *this;
}

}  // namespace kovra::catalog

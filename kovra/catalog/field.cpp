// Field definitions and index options of create_schema and add_field.
#include "base/format.h"
#include "kovra/catalog/checks.h"
#include "kovra/catalog/compile.h"
#include "kovra/catalog/names.h"
#include "kovra/catalog/readers.h"

namespace kovra::catalog {

namespace base = tavik::base;
using kovql::Errorf;
using kovql::Kind;
using kovql::Value;
using readers::AsBool;
using readers::AsInt;
using readers::AsName;

namespace {

// Upper bound for the max_length option, itself allowed.
constexpr int64_t kMaxLength = 65535;
constexpr std::string_view kFieldOptions =
    "type, max_length, encoding, precision, scale, format, nullable, default, primary_key, "
    "autoincrement, guid, index, check";

// The message for a type name that is not one of the 21.
base::Error UnknownType(const Value& v, const std::string& name) {
  // The sized names are given with the ranges of their own family.
  if (name == "int") {
    return Errorf(v.pos, "'%s' is ambiguous: write the size, e.g. %s8 (\u2212128..127), %s32 or %s64",
                  name, name, name, name);
  }
  if (name == "uint") {
    return Errorf(v.pos, "'%s' is ambiguous: write the size, e.g. %s8 (0..255), %s32 or %s64", name,
                  name, name, name);
  }
  if (name == "float") {
    return Errorf(v.pos, "'%s' is ambiguous: write the size, e.g. %s32 or %s64", name, name, name);
  }
  return Errorf(v.pos, "unknown type '%s' (types: %s)", name, TypeNameList());
}

// Runs before the options are read, so an explicit option replaces the default: a string starts
// with max_length 255, and {type: string, max_length: 40} ends with 40.
void ApplyTypeDefaults(Field& f) {
  if (f.type == "string") {
    f.max_length = 255;
    f.encoding = "utf8";
  } else if (f.type == "text") {
    f.encoding = "utf8";
  } else if (f.type == "binary") {
    f.max_length = 255;
  } else if (IsTemporal(f.type)) {
    f.format = "iso8601";
  } else if (f.type == "guid") {
    f.guid = true;
  }
}

// Checked against the type alone, whatever other options the field has.
bool CannotBePrimary(std::string_view t) {
  return IsFloat(t) || t == "text" || t == "binary" || t == "blob" || t == "bool";
}

}  // namespace

// An empty optional is a success and means no index; errors come back through the Result. The name
// is not compared with other indexes here, so the caller must do that, as CompileCreateSchema
// does.
base::Result<std::optional<Index>> CompileIndex(const Field& field, const Value& v) {
  if (field.type == "text" || field.type == "blob") {
    return Errorf(v.pos, "%s fields cannot be indexed; use string with max_length", field.type);
  }
  Index idx;
  // Default name, used unless the object form gives another: field email gets idx_email.
  idx.name = "idx_" + field.name;
  idx.field = field.name;
  idx.type = "btree";
  if (v.kind == Kind::kBool) {
    // index: false is accepted and equals leaving the option out. Text and blob fields fail
    // earlier, even with false.
    if (!v.b) return std::optional<Index>();
    return std::optional<Index>(idx);
  }
  if (v.kind != Kind::kObject) {
    return Errorf(v.pos, "index must be true or {name: '...', unique: true}");
  }
  for (size_t n = 0; n < v.keys.size(); ++n) {
    const std::string& key = v.keys[n];
    const Value& val = v.elems[n];
    if (key == "name") {
      const std::string* name = AsName(val);
      if (!name) return Errorf(val.pos, "index name must be a string");
      if (base::Error e = ValidName("index", *name)) return Errorf(val.pos, "%s", e.Message());
      idx.name = *name;
    } else if (key == "unique") {
      base::Result<bool> b = AsBool(val, "unique");
      if (!b.ok()) return b.error();
      idx.unique = *b;
    } else if (key == "type") {
      const std::string* name = AsName(val);
      if (!name || *name != "btree") {
        return Errorf(val.pos, "index type '%s' is not supported yet; only btree",
                      name ? *name : std::string());
      }
    } else {
      return Errorf(v.key_pos[n], "unknown index option '%s' (name, unique, type)", key);
    }
  }
  return std::optional<Index>(idx);
}

// Reads the type first, applies its defaults, then goes through the options, and checks the rules
// that involve several options once they are all known. The field is returned, not added: the
// caller must append it to schema.fields before compiling the next one, or the duplicate name test
// misses it.
base::Result<CompiledField> CompileField(Schema& schema, std::string_view name, kovql::Pos key_pos,
                                         const Value& v) {
  if (base::Error e = ValidName("field", name)) return Errorf(key_pos, "%s", e.Message());
  if (schema.FindField(name)) return Errorf(key_pos, "field '%s' is defined twice", name);
  if (v.kind != Kind::kObject) {
    return Errorf(v.pos, "field '%s' must be an object such as {type: string}", name);
  }
  // Fetched ahead of the loop because the other options are judged by the type, wherever it stands
  // in the object.
  const Value* type_v = v.Get("type");
  if (!type_v) return Errorf(v.pos, "field '%s' needs a type (%s)", name, TypeNameList());
  const std::string* type = AsName(*type_v);
  if (!type) return Errorf(type_v->pos, "type must be a name such as string or int32");
  if (!LookupType(*type)) return UnknownType(*type_v, *type);

  CompiledField out;
  Field& f = out.field;
  // The id is taken before the options are checked, so schema.next_field_id has moved on even when
  // a later check fails.
  f.id = schema.next_field_id++;
  f.name = name;
  f.type = *type;
  f.nullable = true;
  ApplyTypeDefaults(f);

  // Record that an option was written, which the value cannot tell: nullable starts as true, so an
  // explicit nullable: true would look the same as none.
  bool nullable_given = false, precision_given = false;
  // Kept for after the loop, since these depend on options that may come later in the object, such
  // as max_length or primary_key.
  const Value* check_v = nullptr;
  const Value* default_v = nullptr;
  const Value* index_v = nullptr;
  for (size_t n = 0; n < v.keys.size(); ++n) {
    const std::string& key = v.keys[n];
    const kovql::Pos kpos = v.key_pos[n];
    const Value& val = v.elems[n];
    if (key == "type") continue;
    if (key == "max_length") {
      // For numeric types the message points to check, because a limit on a number is a range and
      // not a length.
      if (!IsText(f.type) && !IsBytes(f.type)) {
        return Errorf(kpos, "max_length does not apply to %s%s", f.type,
                      IsNumeric(f.type) ? "; use check: {min: ..., max: ...} for numbers" : "");
      }
      base::Result<int64_t> len = AsInt(val, key);
      if (!len.ok()) return len.error();
      if (*len < 1 || *len > kMaxLength) {
        return Errorf(val.pos, "max_length must be between 1 and %d", kMaxLength);
      }
      f.max_length = *len;
    } else if (key == "encoding") {
      if (!IsText(f.type)) return Errorf(kpos, "encoding applies to string and text only");
      const std::string* enc = AsName(val);
      if (!enc || !ValidEncoding(*enc)) {
        return Errorf(val.pos, "encoding must be one of %s", EncodingList());
      }
      f.encoding = *enc;
    } else if (key == "precision" || key == "scale") {
      if (f.type != "decimal") return Errorf(kpos, "%s applies to decimal only", key);
      base::Result<int64_t> num = AsInt(val, key);
      if (!num.ok()) return num.error();
      if (key == "precision") {
        f.precision = *num;
        precision_given = true;
      } else {
        f.scale = *num;
      }
    } else if (key == "format") {
      if (!IsTemporal(f.type)) {
        return Errorf(kpos, "format applies to date, datetime, time and timestamp");
      }
      const std::string* fmt = AsName(val);
      if (!fmt) return Errorf(val.pos, "format must be a string such as 'dd-mm-yyyy'");
      if (base::Error e = readers::CheckFormat(f.type, *fmt)) {
        return Errorf(val.pos, "%s", e.Message());
      }
      f.format = *fmt;
    } else if (key == "nullable") {
      base::Result<bool> b = AsBool(val, key);
      if (!b.ok()) return b.error();
      f.nullable = *b;
      nullable_given = true;
    } else if (key == "default") {
      default_v = &val;
    } else if (key == "primary_key") {
      base::Result<bool> b = AsBool(val, key);
      if (!b.ok()) return b.error();
      f.primary_key = *b;
    } else if (key == "autoincrement") {
      base::Result<bool> b = AsBool(val, key);
      if (!b.ok()) return b.error();
      if (*b && !IsInt(f.type)) {
        return Errorf(kpos, "autoincrement needs an integer type (int32, int64, ...)");
      }
      f.autoincrement = *b;
    } else if (key == "guid") {
      base::Result<bool> b = AsBool(val, key);
      if (!b.ok()) return b.error();
      if (*b && f.type != "string" && f.type != "guid") {
        return Errorf(kpos, "guid: true needs type string or guid");
      }
      // false does not clear the flag, so a field of type guid keeps the one set by
      // ApplyTypeDefaults.
      if (*b) f.guid = true;
    } else if (key == "index") {
      index_v = &val;
    } else if (key == "check") {
      check_v = &val;
    } else {
      return Errorf(kpos, "unknown option '%s' for field '%s' (options: %s)", key, name,
                    kFieldOptions);
    }
  }

  if (f.type == "decimal") {
    if (!precision_given) {
      return Errorf(v.pos,
                    "decimal field '%s' needs precision (and optionally scale), e.g. {type: "
                    "decimal, precision: 12, scale: 2}",
                    name);
    }
    // precision: 12, scale: 2 passes; precision: 2, scale: 3 fails because scale exceeds
    // precision. It waits until here because the two options can come in either order.
    if (f.precision < 1 || f.precision > 38 || f.scale < 0 || f.scale > f.precision) {
      return Errorf(v.pos, "decimal needs 1 <= precision <= 38 and 0 <= scale <= precision");
    }
  }
  // max_length and guid can also come in either order. Without max_length the string default of
  // 255 passes, while guid: true with max_length: 20 is refused.
  if (f.type == "string" && f.guid && f.max_length < 32) {
    return Errorf(v.pos, "field '%s': a guid needs max_length of at least 32", name);
  }
  if (f.primary_key) {
    // Only a written nullable: true is a conflict. The default true is silently turned to false
    // below.
    if (nullable_given && f.nullable) {
      return Errorf(v.pos, "primary key '%s' cannot be nullable", name);
    }
    if (CannotBePrimary(f.type)) return Errorf(v.pos, "%s cannot be a primary key", f.type);
    f.nullable = false;
  }
  // Generated values make the field non-nullable by default, but here a written nullable: true is
  // respected.
  if ((f.autoincrement || f.guid) && !nullable_given) f.nullable = false;

  // Checks are compiled before the default, so the field handed to CompileDefault has its final
  // options and its checks.
  if (check_v) {
    base::Result<std::vector<Check>> checks = CompileChecks(f, *check_v);
    if (!checks.ok()) return checks.error();
    f.checks = std::move(checks.value());
  }
  if (default_v) {
    base::Result<Default> d = CompileDefault(f, *default_v);
    if (!d.ok()) return d.error();
    f.default_value = std::move(d.value());
  }

  if (f.primary_key) {
    // Any index option conflicts here, index: false included, because a primary key gets the index
    // built below.
    if (index_v) {
      return Errorf(index_v->pos, "primary key '%s' is indexed automatically; remove index", name);
    }
    Index pk;
    // Named after the schema and not the field, so schema.name must be set before this call:
    // schema users gets pk_users.
    pk.name = "pk_" + schema.name;
    pk.field = f.name;
    pk.unique = true;
    pk.type = "btree";
    pk.primary = true;
    out.index = pk;
  } else if (index_v) {
    // May succeed with an empty optional, in which case out.index stays empty and the caller adds
    // no index.
    base::Result<std::optional<Index>> idx = CompileIndex(f, *index_v);
    if (!idx.ok()) return idx.error();
    out.index = std::move(idx.value());
  }
  return out;
}

}  // namespace kovra::catalog

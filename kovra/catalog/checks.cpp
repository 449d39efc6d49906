/*
 * Turns the parsed check and default options of a field into catalog records, or into errors that
 * carry a source position. CompileChecks flattens its value into a list and hands the items to
 * CompileCheck, which picks a compiler by the shape of the value. CompileDefault converts a
 * literal with LiteralOf, which range bounds use too, and then tries the resulting text against
 * field.checks. The caller must therefore compile the checks and store them on the field before it
 * compiles the default.
 */
#include "kovra/catalog/checks.h"

#include <re2/re2.h>

#include "kovra/catalog/names.h"
#include "kovra/catalog/regex_cache.h"
#include "kovra/kovql/literal.h"

namespace kovra::catalog {

namespace base = tavik::base;
using kovql::Errorf;
using kovql::Kind;
using kovql::Value;

namespace {

// Password hashes are about 100 characters; a string field must leave room for them.
constexpr int64_t kPasswordMaxLength = 128;

// Quoted and bare spellings are both taken, so argon2id and 'argon2id' name the same algorithm.
bool IsName(const Value& v) { return v.kind == Kind::kString || v.kind == Kind::kIdent; }

// Bounds go through LiteralOf, so a bound must itself be a value of the field's type: {max: 200}
// fails on int8. The record keeps the bounds as text; the numbers serve just to compare them here.
base::Result<Check> CompileRange(const Field& field, const Value& v) {
  if (!IsNumeric(field.type) && !IsTemporal(field.type)) {
    return Errorf(v.pos, "{min, max} applies to numbers and dates; for text use max_length or regex");
  }
  Check c;
  c.kind = "range";
  double lo = 0, hi = 0;
  for (size_t n = 0; n < v.keys.size(); ++n) {
    // The value is converted before the key is looked at, so {maks: 'x'} on an int32 field reports
    // the bad value, not the unknown option.
    base::Result<Literal> lit = LiteralOf(field, v.elems[n]);
    if (!lit.ok()) return lit.error();
    if (v.keys[n] == "min") {
      c.min = lit->text;
      lo = lit->number;
    } else if (v.keys[n] == "max") {
      c.max = lit->text;
      hi = lit->number;
    } else {
      return Errorf(v.key_pos[n], "unknown range option '%s' (min, max)", v.keys[n]);
    }
  }
  if (!c.min && !c.max) return Errorf(v.pos, "range check needs min and/or max");
  // Both bounds must be present, because a missing one leaves its number at 0 and {min: 5} would
  // then fail as 5 > 0. Equal bounds are accepted and allow a single value.
  if (c.min && c.max && lo > hi) return Errorf(v.pos, "min is greater than max");
  return c;
}

base::Result<Check> CompileRegex(const Field& field, const Value& v) {
  if (!IsText(field.type)) return Errorf(v.pos, "regex applies to string and text");
  if (v.elems.size() != 1) return Errorf(v.pos, "regex('pattern') takes one string");
  const Value& arg = v.elems[0];
  if (arg.kind != Kind::kString) return Errorf(arg.pos, "regex pattern must be a string");
  std::string reason;
  // Compiling now reports a bad pattern at its own position. The check stores the pattern text,
  // not the compiled object, and CheckLiteral asks CompiledRegex for it again.
  if (!CompiledRegex(arg.text, &reason)) {
    return Errorf(arg.pos,
                  "invalid regex (RE2 syntax; lookahead and backreferences are not supported): %v",
                  reason);
  }
  Check c;
  c.kind = "regex";
  c.pattern = arg.text;
  return c;
}

// Object keys arrive as strings even for integer fields, so integer keys are parsed here to test
// them against the field's range.
base::Result<Check> CompileEnum(const Field& field, const Value& v) {
  if (!IsInt(field.type) && !IsText(field.type)) {
    return Errorf(v.pos, "enum applies to integer and string fields");
  }
  if (v.elems.size() != 1) return Errorf(v.pos, "enum({0: 'male', 1: 'female'}) takes one object");
  const Value& obj = v.elems[0];
  if (obj.kind != Kind::kObject || obj.keys.empty()) {
    return Errorf(obj.pos, "enum takes a non-empty {value: 'label'} object");
  }
  Check c;
  c.kind = "enum";
  for (size_t n = 0; n < obj.keys.size(); ++n) {
    const std::string& key = obj.keys[n];
    if (IsInt(field.type)) {
      const IntRange r = IntRangeOf(field.type);
      std::optional<int64_t> k = kovql::ParseInt64(key);
      // A key that is no integer gives an empty optional, which must be tested before it is
      // dereferenced. On uint8 the key 300 parses but exceeds the maximum of 255.
      if (!k || *k < r.min || *k > r.max) {
        return Errorf(obj.key_pos[n], "enum value %s does not fit %s", key, field.type);
      }
    } else if (base::Error e = CheckString(field, key)) {
      return Errorf(obj.key_pos[n], "enum value: %v", e);
    }
    if (obj.elems[n].kind != Kind::kString) {
      return Errorf(obj.elems[n].pos, "enum label must be a string");
    }
    // Keys stay text for both field families, which lets CheckLiteral compare them directly with a
    // default's canonical text.
    c.enum_items.push_back(EnumItem{key, obj.elems[n].text});
  }
  return c;
}

base::Result<Check> CompilePasswordHash(const Field& field, const Value& v) {
  if (!IsText(field.type)) return Errorf(v.pos, "password_hash needs a string or text field");
  // The length test concerns string fields; text fields skip it. A max_length of 100 is refused
  // and 128 is accepted.
  if (field.type == "string" && field.max_length < kPasswordMaxLength) {
    return Errorf(v.pos,
                  "password_hash stores an argon2id hash (~100 characters); set max_length to at "
                  "least %d",
                  kPasswordMaxLength);
  }
  if (field.primary_key) return Errorf(v.pos, "a password hash cannot be a primary key");
  if (v.elems.size() > 1) {
    return Errorf(v.pos,
                  "password_hash takes at most one {algorithm: 'argon2id', pepper: 'env:NAME'} "
                  "object");
  }
  Check c;
  c.kind = "password_hash";
  // Names from both algorithm and algorithms are gathered here and judged together after the
  // options are read.
  std::vector<std::string> algorithms;
  if (v.elems.size() == 1) {
    const Value& obj = v.elems[0];
    if (obj.kind != Kind::kObject) {
      return Errorf(obj.pos, "password_hash takes {algorithm: 'argon2id'}");
    }
    for (size_t n = 0; n < obj.keys.size(); ++n) {
      const Value& val = obj.elems[n];
      if (obj.keys[n] == "pepper") {
        if (val.kind != Kind::kString || !IsPepperRef(val.text)) {
          return Errorf(val.pos,
                        "pepper takes 'env:NAME' (the value stays in the environment, not in the "
                        "database)");
        }
        // What is stored is the reference, such as env:APP_PEPPER, not the pepper itself.
        c.pepper = val.text;
      } else if (obj.keys[n] == "algorithm") {
        if (!IsName(val)) return Errorf(val.pos, "algorithm must be a name");
        algorithms.push_back(val.text);
      } else if (obj.keys[n] == "algorithms") {
        if (val.kind != Kind::kArray) return Errorf(val.pos, "algorithms must be a list");
        for (const Value& e : val.elems) {
          if (!IsName(e)) return Errorf(e.pos, "algorithm must be a name");
          algorithms.push_back(e.text);
        }
      } else {
        return Errorf(obj.key_pos[n], "unknown password_hash option '%s'", obj.keys[n]);
      }
    }
  }
  // With no names given the loop does nothing and argon2id applies. Just the names were kept, so
  // an error points at the whole call.
  for (const std::string& a : algorithms) {
    if (a != "argon2id") {
      return Errorf(v.pos,
                    "password algorithm '%s' is not supported; Kovra hashes passwords with argon2id",
                    a);
    }
  }
  c.algorithm = "argon2id";
  return c;
}

base::Result<Check> CompileCheck(const Field& field, const Value& v) {
  if (v.kind == Kind::kObject) return CompileRange(field, v);
  if (v.kind == Kind::kCall) {
    if (v.text == "regex") return CompileRegex(field, v);
    if (v.text == "enum") return CompileEnum(field, v);
    if (v.text == "password_hash") return CompilePasswordHash(field, v);
    return Errorf(v.pos, "unknown check %s(...) (regex, enum, password_hash, or {min, max})",
                  v.text);
  }
  // A bare algorithm name is a likely slip, so it gets a hint with the right form instead of the
  // general message below.
  if (v.kind == Kind::kIdent && (v.text == "argon2id" || v.text == "bcrypt")) {
    return Errorf(v.pos, "write check: password_hash() to store passwords as argon2id hashes");
  }
  return Errorf(v.pos,
                "check must be regex('...'), enum({...}), password_hash() or {min: ..., max: ...}");
}

}  // namespace

// Results keep the order of the list, and an empty list gives no checks. The first error ends the
// work and discards the checks already compiled.
base::Result<std::vector<Check>> CompileChecks(const Field& field, const Value& v) {
  std::vector<const Value*> items;
  if (v.kind == Kind::kArray) {
    for (const Value& e : v.elems) items.push_back(&e);
  } else {
    items.push_back(&v);
  }
  std::vector<Check> out;
  for (const Value* item : items) {
    base::Result<Check> c = CompileCheck(field, *item);
    if (!c.ok()) return c.error();
    // One check per kind is a rule that IsPassword and PepperOf lean on, since they stop at the
    // first password_hash they meet.
    for (const Check& have : out) {
      if (have.kind == c->kind) return Errorf(item->pos, "check '%s' given twice", c->kind);
    }
    out.push_back(std::move(c.value()));
  }
  return out;
}

// A default is a function call, null or a literal. The literal path reads field.checks, so those
// must already be in place.
base::Result<Default> CompileDefault(const Field& field, const Value& v) {
  Default d;
  if (v.kind == Kind::kCall) {
    if (v.text != "now" && v.text != "guid") {
      return Errorf(v.pos, "unknown default function %s() (now, guid)", v.text);
    }
    if (v.text == "now" && !IsTemporal(field.type)) {
      return Errorf(v.pos, "now() is a default for date and time fields");
    }
    if (v.text == "guid" &&
        !(field.type == "guid" || (field.type == "string" && field.max_length >= 32))) {
      return Errorf(v.pos, "guid() needs type guid or string with max_length >= 32");
    }
    if (!v.elems.empty()) return Errorf(v.pos, "%s() takes no arguments", v.text);
    d.func = v.text;
    return d;
  }
  if (v.kind == Kind::kNull) {
    if (!field.nullable) return Errorf(v.pos, "default null needs nullable: true");
    d.null = true;
    return d;
  }
  if (field.autoincrement) return Errorf(v.pos, "an autoincrement field cannot have a default");
  // Conversion comes first because the checks compare canonical text: 1_000 has to become 1000
  // before it can equal an enum key.
  base::Result<Literal> lit = LiteralOf(field, v);
  if (!lit.ok()) return lit.error();
  if (base::Error e = CheckLiteral(field, lit->text, v)) return e;
  d.literal = lit->text;
  return d;
}

// The field's type decides which kind of value is accepted. Text and bool literals leave number at
// 0, so it orders numeric and temporal values alone.
base::Result<Literal> LiteralOf(const Field& field, const Value& v) {
  const std::string& t = field.type;
  Literal lit;
  if (IsInt(t)) {
    if (v.kind != Kind::kNumber || !v.is_int) return Errorf(v.pos, "%s value must be a whole number", t);
    const IntRange r = IntRangeOf(t);
    if (v.i < r.min || v.i > r.max) {
      return Errorf(v.pos, "%d does not fit %s (%d..%d)", v.i, t, r.min, r.max);
    }
    // The text is rebuilt from the parsed integer, so the written form is lost: 1_000 becomes
    // 1000.
    lit.text = std::to_string(v.i);
    lit.number = static_cast<double>(v.i);
    return lit;
  }
  if (IsFloat(t) || t == "decimal") {
    if (v.kind != Kind::kNumber) return Errorf(v.pos, "%s value must be a number", t);
    // Unlike integers, these keep their spelling apart from underscores: 1_0.5 becomes 10.5, while
    // 1e3 and -001.50 stay as written.
    lit.text = kovql::WithoutUnderscores(v.text);
    // Digits are counted in the text, since a double could not tell how many were written.
    if (t == "decimal" && !DecimalFits(lit.text, field.precision, field.scale)) {
      return Errorf(v.pos, "%s does not fit decimal(%d, %d)", v.text, field.precision, field.scale);
    }
    lit.number = v.is_int ? static_cast<double>(v.i) : v.f;
    return lit;
  }
  if (IsText(t)) {
    if (v.kind != Kind::kString) return Errorf(v.pos, "%s value must be a quoted string", t);
    if (base::Error e = CheckString(field, v.text)) return Errorf(v.pos, "%s", e.Message());
    lit.text = v.text;
    return lit;
  }
  if (t == "bool") {
    if (v.kind != Kind::kBool) return Errorf(v.pos, "bool value must be true or false");
    lit.text = v.b ? "true" : "false";
    return lit;
  }
  if (IsTemporal(t)) {
    if (v.kind != Kind::kString) {
      return Errorf(v.pos, "%s value must be a quoted ISO 8601 string, e.g. '2026-01-01'", t);
    }
    base::Result<Instant> when = ParseTemporalISO(t, v.text);
    if (!when.ok()) return Errorf(v.pos, "%s", when.error().Message());
    lit.text = v.text;
    // The number is needed for ordering because the text keeps its spelling: as text, '9:00' would
    // sort after '17:30'.
    lit.number = static_cast<double>(when->seconds) + when->nanos / 1e9;
    return lit;
  }
  return Errorf(v.pos, "%s fields cannot have this value", t);
}

// The text must come from LiteralOf; v supplies just the position for errors.
base::Error CheckLiteral(const Field& field, std::string_view text, const Value& v) {
  for (const Check& c : field.checks) {
    if (c.kind == "regex") {
      std::shared_ptr<const re2::RE2> re = CompiledRegex(c.pattern, nullptr);
      // The null test must precede the dereference. A match anywhere is enough, so [0-9] accepts
      // a1b unless the pattern has anchors.
      if (!re || !RegexFinds(*re, text)) {
        return Errorf(v.pos, "default '%s' does not match the field's regex", text);
      }
    } else if (c.kind == "password_hash") {
      return Errorf(v.pos, "a password field cannot have a default");
    } else if (c.kind == "enum") {
      bool found = false;
      for (const EnumItem& e : c.enum_items) found = found || e.key == text;
      if (!found) return Errorf(v.pos, "default %s is not one of the enum values", text);
    }
  }
  return {};
}

// For decimal(5, 2), -001.50 loses its sign and leading zeros, leaving one whole digit of the
// three allowed and two fraction digits of two, so it fits. 12.345 has three fraction digits and
// does not.
bool DecimalFits(std::string_view text, int64_t precision, int64_t scale) {
  if (!text.empty() && text.front() == '-') text.remove_prefix(1);
  // Exponent forms are refused because their written digits do not show the size: 1e2 would count
  // as three characters.
  if (text.find_first_of("eE") != std::string_view::npos) return false;
  std::string_view whole = text, frac;
  if (size_t dot = text.find('.'); dot != std::string_view::npos) {
    whole = text.substr(0, dot);
    frac = text.substr(dot + 1);
  }
  while (!whole.empty() && whole.front() == '0') whole.remove_prefix(1);
  // The casts keep the comparison signed. If scale exceeded precision, an unsigned comparison
  // would turn the negative limit into a huge one. A zero whole part counts no digits, so 0.5 fits
  // decimal(1, 1).
  return static_cast<int64_t>(whole.size()) <= precision - scale &&
         static_cast<int64_t>(frac.size()) <= scale;
}

bool IsPassword(const Field& field) {
  for (const Check& c : field.checks) {
    if (c.kind == "password_hash") return true;
  }
  return false;
}

// An empty result has two meanings: no password_hash check in the list, or one without a pepper.
// Use IsPassword to tell them apart.
std::string PepperOf(const std::vector<Check>& checks) {
  for (const Check& c : checks) {
    if (c.kind == "password_hash") return c.pepper;
  }
  return {};
}

}  // namespace kovra::catalog

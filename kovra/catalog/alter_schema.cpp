// alter_schema: a changed copy of one schema and the storage work it needs.
#include <algorithm>

#include "kovra/catalog/checks.h"
#include "kovra/catalog/compile.h"
#include "kovra/catalog/errcode.h"
#include "kovra/catalog/names.h"
#include "kovra/catalog/readers.h"

namespace kovra::catalog {

namespace base = tavik::base;
using kovql::Errorf;
using kovql::Kind;
using kovql::Pos;
using kovql::Value;
using readers::AsName;

namespace {

// Inclusive upper bound of the max_length option: 65535 passes and 65536 is refused.
constexpr int64_t kMaxLength = 65535;
// Used as a floor: UpdateField refuses a password field of type string whose max_length is below
// it, so 127 fails and 128 passes.
constexpr int64_t kPasswordMaxLength = 128;

// The types a field type may widen to.
std::vector<std::string_view> WidensTo(std::string_view from) {
  // Each list is written out in full, not followed step by step, so int8 reaches int64 in one
  // change. Signed and unsigned integers do not cross: uint32 may become uint64 but not int64. A
  // type that is not listed gets an empty list, which UpdateField reports as having no possible
  // widening.
  if (from == "int8") return {"int16", "int32", "int64"};
  if (from == "int16") return {"int32", "int64"};
  if (from == "int32") return {"int64"};
  if (from == "uint8") return {"uint16", "uint32", "uint64"};
  if (from == "uint16") return {"uint32", "uint64"};
  if (from == "uint32") return {"uint64"};
  if (from == "float32") return {"float64"};
  if (from == "string") return {"text"};
  if (from == "date") return {"datetime", "timestamp"};
  if (from == "datetime") return {"timestamp"};
  return {};
}

// A call is judged by its own name and its arguments are not looked into; an array matches when
// one of its elements does, at whatever depth of nesting. Other kinds of value give false.
bool MentionsPasswordHash(const Value& v) {
  if (v.kind == Kind::kCall) return v.text == "password_hash";
  if (v.kind == Kind::kArray) return std::any_of(v.elems.begin(), v.elems.end(), MentionsPasswordHash);
  return false;
}

// The plan under construction; `build` holds index names until the end, so that later steps
// that rename or drop a new index are followed.
class Alteration {
 public:
  explicit Alteration(const Schema& s) {
    // The steps edit this copy in place, so a statement that fails halfway leaves the caller's
    // schema as it was. The copy is made by an encode and decode round trip, with plain copy
    // construction as the fallback when decoding gives an error.
    base::Result<Schema> copy = DecodeSchema(EncodeSchema(s));
    plan_.schema = copy.ok() ? std::move(copy.value()) : s;
  }

  // Applies one step to the plan at once, so a later step sees the fields and indexes as the
  // earlier ones left them. An empty Error means success. After a failure the plan may be half
  // changed, and the caller must drop it rather than call Finish.
  base::Error Step(const kovql::Step& step) {
    const std::string& n = step.name;
    if (n == "add_field" || n == "add_fields") return AddFields(step);
    if (n == "add_index" || n == "add_indexes") return AddIndexes(step);
    if (n == "update_field" || n == "update_fields") return UpdateFields(step);
    if (n == "update_index" || n == "update_indexes") return UpdateIndexes(step);
    if (n == "drop_field") return DropFields(step);
    if (n == "drop_index") return DropIndexes(step);
    if (n == "commit") {
      if (!step.args.empty()) return Errorf(step.pos, ".commit() takes no arguments");
      // Sets the flag without recording a change, so a statement made up of .commit() alone still
      // counts as having no changes.
      plan_.commit = true;
      return {};
    }
    return Errorf(step.pos,
                  "unknown step .%s() for alter_schema (add_field, update_field, add_index, "
                  "update_index, drop_field, drop_index, commit)",
                  n);
  }

  bool Changed() const { return !plan_.changes.empty(); }

  // Call this once, after the last step: it moves the plan out and leaves the object without a
  // usable one.
  AlterPlan Finish() {
    // Only indexes of the final schema get a tree, each once.
    std::vector<std::string> names;
    // A name can be in the list twice, for example when add_index is followed by update_index
    // turning unique on, and it can belong to an index that was dropped later. The first case is
    // passed over by the search in `names`, the second by FindIndex finding nothing.
    for (const std::string& name : build_) {
      if (std::find(names.begin(), names.end(), name) != names.end()) continue;
      if (const Index* idx = plan_.schema.FindIndex(name)) {
        names.push_back(name);
        // The index is copied here and not when its step ran, so the entry carries the final name
        // and options.
        plan_.build.push_back(*idx);
      }
    }
    // The version goes up by one for the whole statement, however many steps it had.
    ++plan_.schema.version;
    return std::move(plan_);
  }

 private:
  Schema& S() { return plan_.schema; }

  // Keeps the list free of repeats, so a field whose max_length, nullable and check all change in
  // one step is listed once.
  void Recheck(const std::string& field) {
    if (std::find(plan_.recheck.begin(), plan_.recheck.end(), field) == plan_.recheck.end()) {
      plan_.recheck.push_back(field);
    }
  }
  // Root 0 stands for an index without a tree. Clearing the root after listing it keeps a page
  // from being listed twice: when unique is turned on and the same index is dropped later, the
  // second call finds 0 and adds nothing. Call it before erasing the index, since the root is lost
  // with the entry.
  void Free(Index& idx) {
    if (idx.root != 0) plan_.free.push_back(idx.root);
    idx.root = 0;
  }
  // Primary indexes are passed over, so a result means that the field already has a secondary
  // index. The pointer goes into the index list and must not be kept across a change to that list.
  const Index* FieldIndex(std::string_view field) const {
    for (const Index& i : plan_.schema.indexes) {
      if (i.field == field && !i.primary) return &i;
    }
    return nullptr;
  }

  // Shared by add_field, add_index and the index option of update_field, so the rules of one index
  // per name and one secondary index per field hold for all three. Both checks come before the
  // list is touched. The name also goes on the build list, from which Finish makes the plan's
  // entry.
  base::Error AddIndex(const Index& idx, Pos pos) {
    if (S().FindIndex(idx.name)) return Errorf(pos, "index '%s' already exists", idx.name);
    if (const Index* have = FieldIndex(idx.field)) {
      return Errorf(pos, "field '%s' already has index '%s' (use update_index)", idx.field,
                    have->name);
    }
    S().indexes.push_back(idx);
    build_.push_back(idx.name);
    return {};
  }

  base::Error AddFields(const kovql::Step& step) {
    base::Result<const Value*> obj = readers::SingleObject(step);
    if (!obj.ok()) return obj.error();
    const Value& o = **obj;
    for (size_t n = 0; n < o.keys.size(); ++n) {
      // Compiled against the schema under change, which already holds the fields added earlier in
      // this statement.
      base::Result<CompiledField> f = CompileField(S(), o.keys[n], o.key_pos[n], o.elems[n]);
      if (!f.ok()) return f.error();
      if (f->field.primary_key) {
        return Errorf(o.key_pos[n], "a primary key cannot be added to an existing schema");
      }
      // The name is copied first because the next line moves the field out of `f`, and the name is
      // still needed for the recheck list and the change text.
      const std::string name = f->field.name;
      S().fields.push_back(std::move(f->field));
      Recheck(name);
      if (f->index) {
        if (base::Error e = AddIndex(*f->index, o.key_pos[n])) return e;
      }
      plan_.changes.push_back("add field " + name);
    }
    return {};
  }

  base::Error AddIndexes(const kovql::Step& step) {
    base::Result<const Value*> obj = readers::SingleObject(step);
    if (!obj.ok()) return obj.error();
    const Value& o = **obj;
    for (size_t n = 0; n < o.keys.size(); ++n) {
      const Field* f = S().FindField(o.keys[n]);
      if (!f) return Errorf(o.key_pos[n], "field '%s' does not exist", o.keys[n]);
      if (f->primary_key) {
        return Errorf(o.key_pos[n], "'%s' is the primary key and is already indexed", o.keys[n]);
      }
      // There are three outcomes: an error, an index, or no index at all. The last is no failure
      // to CompileIndex, but add_index has nothing to add then and refuses it.
      base::Result<std::optional<Index>> idx = CompileIndex(*f, o.elems[n]);
      if (!idx.ok()) return idx.error();
      if (!*idx) return Errorf(o.elems[n].pos, "add_index needs true or {name, unique}");
      if (base::Error e = AddIndex(**idx, o.key_pos[n])) return e;
      plan_.changes.push_back("add index " + (*idx)->name);
    }
    return {};
  }

  base::Error UpdateIndexes(const kovql::Step& step) {
    base::Result<const Value*> obj = readers::SingleObject(step);
    if (!obj.ok()) return obj.error();
    const Value& o = **obj;
    for (size_t n = 0; n < o.keys.size(); ++n) {
      int place = -1;
      // The position is kept instead of a pointer. It stays right through the option loop, which
      // changes entries but does not add, remove or reorder them.
      if (!S().FindIndex(o.keys[n], &place)) {
        return Errorf(o.key_pos[n], "index '%s' does not exist", o.keys[n]);
      }
      if (S().indexes[static_cast<size_t>(place)].primary) {
        return Errorf(o.key_pos[n], "the primary key index cannot be changed");
      }
      const Value& opts = o.elems[n];
      if (opts.kind != Kind::kObject) {
        return Errorf(opts.pos, "update_index takes {unique: ..., name: ...}");
      }
      for (size_t k = 0; k < opts.keys.size(); ++k) {
        Index& idx = S().indexes[static_cast<size_t>(place)];
        const Value& v = opts.elems[k];
        const std::string& key = opts.keys[k];
        if (key == "unique") {
          base::Result<bool> b = readers::AsBool(v, key);
          if (!b.ok()) return b.error();
          if (*b != idx.unique) {
            idx.unique = *b;
            // Turning unique off changes the flag alone and keeps the present tree; turning it on
            // gives up the tree and asks for a new one.
            if (*b) {
              // Existing rows may repeat a key: the tree is built anew under the unique rule.
              Free(idx);
              build_.push_back(idx.name);
            }
          }
        } else if (key == "name") {
          const std::string* name = AsName(v);
          if (!name) return Errorf(v.pos, "index name must be a string");
          if (base::Error e = ValidName("index", *name)) return Errorf(v.pos, "%s", e.Message());
          int other = -1;
          // Comparing positions lets an index be given the name it already has, while a name held
          // by another index is refused.
          if (S().FindIndex(*name, &other) && other != place) {
            return Errorf(v.pos, "index '%s' already exists", *name);
          }
          // The build list refers to indexes by name, so a pending build must follow the rename.
          // This has to come before the assignment below, because idx.name is still the old name
          // to look for.
          std::replace(build_.begin(), build_.end(), idx.name, *name);
          idx.name = *name;
        } else if (key == "type") {
          const std::string* name = AsName(v);
          if (!name || *name != "btree") {
            return Errorf(v.pos, "index type '%s' is not supported yet; only btree",
                          name ? *name : std::string());
          }
        } else {
          return Errorf(opts.key_pos[k], "unknown index option '%s' (unique, name, type)", key);
        }
      }
      // The text uses the name the statement gave, which is the old one when the options renamed
      // the index.
      plan_.changes.push_back("update index " + o.keys[n]);
    }
    return {};
  }

  base::Error DropIndexes(const kovql::Step& step) {
    if (step.args.empty()) return Errorf(step.pos, "drop_index('name') needs an index name");
    for (const Value& arg : step.args) {
      const std::string* name = AsName(arg);
      if (!name) return Errorf(arg.pos, "drop_index takes index names");
      int place = -1;
      Index* idx = S().FindIndex(*name, &place);
      if (!idx) return Errorf(arg.pos, "index '%s' does not exist", *name);
      if (idx->primary) return Errorf(arg.pos, "the primary key index cannot be dropped");
      // Free must come before the erase, which destroys the entry that holds the root and leaves
      // `idx` no longer pointing at it. The name may stay on the build list, where Finish skips it
      // if no index has it.
      Free(*idx);
      S().indexes.erase(S().indexes.begin() + place);
      plan_.changes.push_back("drop index " + *name);
    }
    return {};
  }

  base::Error DropFields(const kovql::Step& step) {
    if (step.args.empty()) return Errorf(step.pos, "drop_field('name') needs a field name");
    for (const Value& arg : step.args) {
      const std::string* name = AsName(arg);
      if (!name) return Errorf(arg.pos, "drop_field takes field names");
      int place = -1;
      const Field* f = S().FindField(*name, &place);
      if (!f) return Errorf(arg.pos, "field '%s' does not exist", *name);
      if (f->primary_key) return Errorf(arg.pos, "the primary key cannot be dropped");
      // The schema's partition refers to this field by name, so removing the field would leave
      // that reference pointing at nothing.
      if (S().partition && S().partition->field == *name) {
        return Errorf(arg.pos, "'%s' is the partition key and cannot be dropped", *name);
      }
      // Tested for each argument against what is left: with two fields, drop_field('a', 'b') takes
      // out the first, then fails on the second, and the whole statement is refused.
      if (S().fields.size() == 1) return Errorf(arg.pos, "a schema needs at least one field");
      const std::string dropped = *name;
      // The roots are collected in a pass of their own, before the entries that hold them are
      // erased.
      for (Index& idx : S().indexes) {
        if (idx.field == dropped) Free(idx);
      }
      std::erase_if(S().indexes, [&](const Index& i) { return i.field == dropped; });
      S().fields.erase(S().fields.begin() + place);
      // The recheck list holds names, so an entry left by an earlier step would name a field that
      // is gone. If a later step adds a field of the same name, AddFields lists it again.
      std::erase(plan_.recheck, dropped);
      plan_.changes.push_back("drop field " + dropped);
    }
    return {};
  }

  base::Error UpdateFields(const kovql::Step& step) {
    base::Result<const Value*> obj = readers::SingleObject(step);
    if (!obj.ok()) return obj.error();
    const Value& o = **obj;
    for (size_t n = 0; n < o.keys.size(); ++n) {
      int place = -1;
      if (!S().FindField(o.keys[n], &place)) {
        return Errorf(o.key_pos[n], "field '%s' does not exist (use add_field)", o.keys[n]);
      }
      const Value& opts = o.elems[n];
      if (opts.kind != Kind::kObject) {
        return Errorf(opts.pos, "update_field takes {option: value} for '%s'", o.keys[n]);
      }
      if (base::Error e = UpdateField(static_cast<size_t>(place), opts)) return e;
      plan_.changes.push_back("update field " + o.keys[n]);
    }
    return {};
  }

  // Options apply in the order written, each seeing the effect of those before it, except that
  // check and default wait until the loop is done. They are then compiled against the field's
  // final type, length and name, wherever they stood among the options.
  base::Error UpdateField(size_t place, const Value& opts) {
    const Value* check_v = nullptr;
    const Value* default_v = nullptr;
    for (size_t k = 0; k < opts.keys.size(); ++k) {
      Field& f = S().fields[place];
      const std::string& key = opts.keys[k];
      const Pos kpos = opts.key_pos[k];
      const Value& v = opts.elems[k];
      if (key == "type") {
        const std::string* type = AsName(v);
        if (!type || !LookupType(*type)) {
          return Errorf(v.pos, "unknown type '%v'", type ? *type : kovql::Describe(v));
        }
        // Naming the present type is accepted and changes nothing, so the length and format resets
        // below are skipped too.
        if (*type == f.type) continue;
        const std::vector<std::string_view> targets = WidensTo(f.type);
        if (std::find(targets.begin(), targets.end(), *type) == targets.end()) {
          std::string how = "no widening is possible";
          if (!targets.empty()) {
            how = "it can widen to ";
            for (size_t t = 0; t < targets.size(); ++t) {
              how += (t > 0 ? ", " : "") + std::string(targets[t]);
            }
          }
          return Errorf(v.pos,
                        "%s cannot change from %s to %s (%s); add a new field and copy the data "
                        "instead",
                        f.name, f.type, *type, how);
        }
        f.type = *type;
        // A length of 0 means no limit, so a string widened to text loses its old one. A
        // max_length written after the type option sets a new limit; one written before it is
        // cleared here.
        if (f.type == "text") f.max_length = 0;
        if ((f.type == "datetime" || f.type == "timestamp") && f.format != "iso8601") {
          f.format = "iso8601";
        }
      } else if (key == "max_length") {
        if (!IsText(f.type) && !IsBytes(f.type)) {
          return Errorf(kpos, "max_length does not apply to %s", f.type);
        }
        base::Result<int64_t> len = readers::AsInt(v, key);
        if (!len.ok()) return len.error();
        if (*len < 1 || *len > kMaxLength) {
          return Errorf(v.pos, "max_length must be between 1 and %d", kMaxLength);
        }
        if (f.guid && *len < 32) return Errorf(v.pos, "a guid needs max_length of at least 32");
        // A recheck is needed when the limit gets tighter, and a stored 0 counts as unlimited.
        // Going from 100 to 50 or from 0 to 100 lists the field; going from 50 to 100 does not, as
        // what fitted before still fits.
        if (f.max_length == 0 || *len < f.max_length) Recheck(f.name);
        f.max_length = *len;
      } else if (key == "encoding") {
        const std::string* enc = AsName(v);
        if (!enc || !ValidEncoding(*enc) || !IsText(f.type)) {
          return Errorf(v.pos, "encoding must be one of %s (string and text only)", EncodingList());
        }
        f.encoding = *enc;
        if (*enc != "utf8") Recheck(f.name);
      } else if (key == "format") {
        const std::string* fmt = AsName(v);
        if (!fmt || !IsTemporal(f.type)) return Errorf(v.pos, "format applies to date and time fields");
        if (base::Error e = readers::CheckFormat(f.type, *fmt)) return Errorf(v.pos, "%s", e.Message());
        f.format = *fmt;
      } else if (key == "nullable") {
        base::Result<bool> b = readers::AsBool(v, key);
        if (!b.ok()) return b.error();
        if (*b && f.primary_key) return Errorf(v.pos, "the primary key cannot be nullable");
        f.nullable = *b;
        // Rows stored while the field was nullable may hold nulls, so forbidding them calls for a
        // recheck; allowing them does not.
        if (!*b) Recheck(f.name);
      } else if (key == "default") {
        default_v = &v;
      } else if (key == "check") {
        check_v = &v;
      } else if (key == "index") {
        if (base::Error e = UpdateFieldIndex(f, v)) return e;
      } else if (key == "rename") {
        if (base::Error e = Rename(place, v)) return e;
      } else if (key == "guid" || key == "primary_key" || key == "autoincrement") {
        return Errorf(kpos, "%s cannot be changed after the field is created", key);
      } else {
        return Errorf(kpos,
                      "unknown option '%s' for update_field (type, max_length, encoding, format, "
                      "nullable, default, check, index, rename)",
                      key);
      }
    }
    Field& f = S().fields[place];
    if (check_v) {
      // Read before the new checks are stored, because both tests below compare the request with
      // what the field was until now.
      const bool was_password = IsPassword(f);
      if (MentionsPasswordHash(*check_v) && !was_password) {
        return Errorf(check_v->pos,
                      "password_hash can only be set when a field is created (existing values are "
                      "not hashed)");
      }
      base::Result<std::vector<Check>> checks = CompileChecks(f, *check_v);
      if (!checks.ok()) return checks.error();
      if (was_password && PepperOf(*checks) != PepperOf(f.checks)) {
        return Errorf(check_v->pos,
                      "the pepper of a password field cannot be changed (existing hashes would no "
                      "longer verify)");
      }
      f.checks = std::move(checks.value());
      Recheck(f.name);
    }
    if (default_v) {
      // Compiled after the new checks are in place, so CompileDefault is given the field with
      // them.
      base::Result<Default> d = CompileDefault(f, *default_v);
      if (!d.ok()) return d.error();
      f.default_value = std::move(d.value());
    }
    // Tested at the end so that the order of the options does not matter. Type text is exempt,
    // since its length may be 0 for no limit.
    if (IsPassword(f) && f.type == "string" && f.max_length < kPasswordMaxLength) {
      return Errorf(opts.pos, "password fields need max_length of at least %d", kPasswordMaxLength);
    }
    return {};
  }

  base::Error UpdateFieldIndex(const Field& f, const Value& v) {
    // Anything but a literal false is taken as an index definition and goes through the same
    // AddIndex rules as add_index. False removes the field's secondary indexes, and it is an error
    // when there are none.
    if (!(v.kind == Kind::kBool && !v.b)) {
      if (f.primary_key) return Errorf(v.pos, "the primary key is already indexed");
      base::Result<std::optional<Index>> idx = CompileIndex(f, v);
      if (!idx.ok()) return idx.error();
      return AddIndex(**idx, v.pos);
    }
    bool removed = false;
    for (Index& idx : S().indexes) {
      if (idx.field == f.name && !idx.primary) {
        Free(idx);
        removed = true;
      }
    }
    if (!removed) return Errorf(v.pos, "field '%s' has no index to remove", f.name);
    std::erase_if(S().indexes, [&](const Index& i) { return i.field == f.name && !i.primary; });
    return {};
  }

  // Fields are referred to by name in the indexes, the partition and the recheck list, so all
  // three are changed together with the field. A new place that stores field names in the plan
  // must be added here as well.
  base::Error Rename(size_t place, const Value& v) {
    const std::string* name = AsName(v);
    if (!name) return Errorf(v.pos, "rename takes the new field name");
    if (base::Error e = ValidName("field", *name)) return Errorf(v.pos, "%s", e.Message());
    if (S().FindField(*name)) return Errorf(v.pos, "field '%s' already exists", *name);
    // A copy, so that the old name can be matched in each of those lists.
    const std::string old = S().fields[place].name;
    for (Index& idx : S().indexes) {
      if (idx.field == old) idx.field = *name;
    }
    if (S().partition && S().partition->field == old) S().partition->field = *name;
    std::replace(plan_.recheck.begin(), plan_.recheck.end(), old, *name);
    S().fields[place].name = *name;
    return {};
  }

  AlterPlan plan_;
  std::vector<std::string> build_;
};

}  // namespace

// Looks up the schema, runs the steps in order and stops at the first error, returning no plan. A
// missing schema is the one error that this function wraps with kNotFound.
base::Result<AlterPlan> CompileAlterSchema(const kovql::Statement& st, const Catalog& cat) {
  base::Result<std::string> name = readers::NameArg(st, "schema");
  if (!name.ok()) return name.error();
  const Schema* s = cat.FindSchema(*name);
  if (!s) {
    return errcode::Wrap(errcode::kNotFound,
                         Errorf(st.head.pos, "schema '%s' does not exist", *name));
  }
  Alteration alt(*s);
  bool committed = false;
  for (const kovql::Step& step : st.steps) {
    if (committed) return Errorf(step.pos, ".commit() must be the last step");
    if (base::Error e = alt.Step(step)) return e;
    // Set after the step has run, so the test at the top of the loop catches whatever follows a
    // commit, a second commit included.
    committed = step.name == "commit";
  }
  if (!alt.Changed()) return Errorf(st.head.pos, "alter_schema('%s') has no changes", *name);
  AlterPlan plan = alt.Finish();
  // Warnings are compared as text with those of the unchanged schema, so the user hears about what
  // this statement brings in: if the old schema gives A and the new one A and B, the plan carries
  // B.
  const std::vector<std::string> before = KeyLimitWarnings(*s);
  for (std::string& w : KeyLimitWarnings(plan.schema)) {
    if (std::find(before.begin(), before.end(), w) == before.end()) {
      plan.warnings.push_back(std::move(w));
    }
  }
  return plan;
}

}  // namespace kovra::catalog

// create_schema and drop_schema statements.
#include <set>

#include "kovra/catalog/compile.h"
#include "kovra/catalog/errcode.h"
#include "kovra/catalog/readers.h"

namespace kovra::catalog {

namespace base = tavik::base;
using kovql::Errorf;

namespace {

// Matches the exact word "privileges" and the prefix "kov_" with its underscore, so "kov_users" is
// refused while "kovusers" passes.
bool Reserved(std::string_view name) { return name == "privileges" || name.starts_with("kov_"); }

}  // namespace

// Works in two passes: the loop over the steps records which were given, then fields, partition
// and distribution are compiled in that fixed order, whatever their order in the chain. The result
// is built in a fresh Schema; cat is read for the name check and not changed.
base::Result<CompiledSchema> CompileCreateSchema(const kovql::Statement& st, const Catalog& cat) {
  base::Result<std::string> name = readers::NameArg(st, "schema");
  if (!name.ok()) return name.error();
  if (Reserved(*name)) return Errorf(st.head.pos, "schema name '%s' is reserved", *name);
  if (cat.FindSchema(*name)) {
    return errcode::Wrap(errcode::kSchemaExists,
                         Errorf(st.head.pos,
                                "schema '%s' already exists (drop_schema('%s').commit(); removes it)",
                                *name, *name));
  }
  CompiledSchema out;
  Schema& s = out.schema;
  s.name = *name;
  // CompileField takes this number as the field's id and increments it, so three fields get 1, 2
  // and 3 and leave 4 for the next one.
  s.next_field_id = 1;

  std::set<std::string, std::less<>> seen;
  // These point into st; null means the step was not given.
  const kovql::Step* fields = nullptr;
  const kovql::Step* partition = nullptr;
  const kovql::Step* distribution = nullptr;
  for (const kovql::Step& step : st.steps) {
    // Tested before the commit rule, so a second .commit() is reported as a duplicate and any
    // other step after it as misplaced.
    if (!seen.insert(step.name).second) return Errorf(step.pos, ".%s() given twice", step.name);
    if (out.commit) return Errorf(step.pos, ".commit() must be the last step");
    if (step.name == "commit") {
      if (!step.args.empty()) return Errorf(step.pos, ".commit() takes no arguments");
      out.commit = true;
    } else if (step.name == "fields") {
      fields = &step;
    } else if (step.name == "set_partition") {
      partition = &step;
    } else if (step.name == "set_distribution") {
      distribution = &step;
    } else {
      return Errorf(step.pos,
                    "unknown step .%s() for create_schema (use .fields, .set_partition, "
                    ".set_distribution, .commit)",
                    step.name);
    }
  }
  if (!fields) return Errorf(st.head.pos, "create_schema needs .fields({...})");
  base::Result<const kovql::Value*> obj = readers::SingleObject(*fields);
  if (!obj.ok()) return obj.error();
  const kovql::Value& defs = **obj;
  if (defs.keys.empty()) return Errorf(defs.pos, "a schema needs at least one field");
  // keys, key_pos and elems run in parallel: entry n of each belongs to the same field.
  for (size_t n = 0; n < defs.keys.size(); ++n) {
    base::Result<CompiledField> f = CompileField(s, defs.keys[n], defs.key_pos[n], defs.elems[n]);
    if (!f.ok()) return f.error();
    if (f->field.primary_key) {
      // Looked up before the new field is appended; otherwise the field would find itself and be
      // rejected as a second key.
      const int pk = s.PrimaryKey();
      if (pk >= 0) {
        return Errorf(defs.key_pos[n],
                      "only one field can be primary_key ('%s' already is; composite keys are not "
                      "supported yet)",
                      s.fields[static_cast<size_t>(pk)].name);
      }
    }
    s.fields.push_back(std::move(f->field));
    if (f->index) {
      // Index names must be unique in the schema, default names included: a field with index name
      // 'idx_b' collides with a later field b that has index: true.
      if (s.FindIndex(f->index->name)) {
        return Errorf(defs.key_pos[n], "index name '%s' is used twice", f->index->name);
      }
      s.indexes.push_back(std::move(*f->index));
    }
  }
  if (partition) {
    // Runs once the field list is complete, since s is what the step is compiled against.
    base::Result<Partition> p = CompilePartition(s, *partition);
    if (!p.ok()) return p.error();
    s.partition = std::move(p.value());
  }
  if (distribution) {
    if (!s.partition) {
      return Errorf(distribution->pos, ".set_distribution() needs .set_partition() first");
    }
    base::Result<std::vector<Placement>> d = CompileDistribution(s, *distribution);
    if (!d.ok()) return d.error();
    s.distribution = std::move(d.value());
  }
  // Computed last, when s holds its fields, indexes, partition and distribution.
  out.warnings = KeyLimitWarnings(s);
  return out;
}

base::Result<CompiledDrop> CompileDropSchema(const kovql::Statement& st, const Catalog& cat) {
  base::Result<std::string> name = readers::NameArg(st, "schema");
  if (!name.ok()) return name.error();
  if (!cat.FindSchema(*name)) return Errorf(st.head.pos, "schema '%s' does not exist", *name);
  for (const kovql::Step& step : st.steps) {
    if (step.name != "commit" || !step.args.empty()) {
      return Errorf(step.pos, "drop_schema only accepts .commit()");
    }
  }
  // The loop lets nothing but .commit() through, so having a step at all means commit.
  return CompiledDrop{*name, !st.steps.empty()};
}

}  // namespace kovra::catalog

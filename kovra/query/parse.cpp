// The steps of a from() statement read into its query state, with every check and message
// positioned at the part of the text it is about.
#include <algorithm>

#include "base/format.h"
#include "base/utf8.h"
#include "kovra/catalog/checks.h"
#include "kovra/query/query.h"
#include "kovra/table/coerce.h"

namespace kovra::query {

using kovql::Kind;
using kovql::MakeError;
using kovql::Pos;
namespace base = tavik::base;

// Every alternative but a byte vector converts to Stored as it is; bytes are wrapped in
// table::Binary first. An alternative added to Param must convert to Stored or get a branch of its
// own here, or this stops compiling.
Stored FromParam(const Param& p) {
  return std::visit(
      [](const auto& v) -> Stored {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
          return table::Binary{v};
        } else {
          return v;
        }
      },
      p);
}

namespace {

// A whole number for limit and offset; an unsigned one is read as signed, so values from 2^63
// upward come out negative and fail the caller's sign check.
Outcome<int64_t> IntArg(const Node& node, const std::vector<Param>& params, std::string_view step) {
  // The clock is passed only because RawValue requires one: .limit(now()) yields an instant, which
  // is neither integer type and ends in the error below, so env_.now is not needed here.
  auto v = RawValue(node, params, catalog::Now);
  if (!v) return v.error();
  if (auto* i = std::get_if<int64_t>(&*v)) return *i;
  if (auto* u = std::get_if<uint64_t>(&*v)) return static_cast<int64_t>(*u);
  return kovql::Errorf(node.pos, ".%s() takes a whole number", step);
}

// Names match exactly, so 'EQ' is unknown. An unknown name gives nullopt rather than an error,
// because the caller has the position to report and checks password fields first.
std::optional<Op> OpNamed(std::string_view name) {
  static constexpr std::pair<std::string_view, Op> kOps[] = {
      {"eq", Op::kEq}, {"ne", Op::kNe},   {"gt", Op::kGt}, {"gte", Op::kGte},
      {"lt", Op::kLt}, {"lte", Op::kLte}, {"in", Op::kIn}, {"verify", Op::kVerify}};
  for (const auto& [n, op] : kOps) {
    if (n == name) return op;
  }
  return std::nullopt;
}

// Tells whether an equality on this field can select at most one row: it is the primary key or a
// unique index names it. Finish relies on this to limit how many hashes a verify may check. The
// field must be a valid index into s.fields, as Resolve returns.
bool UniqueField(const catalog::Schema& s, int field) {
  const catalog::Field& f = s.fields[field];
  if (f.primary_key) return true;
  return std::any_of(s.indexes.begin(), s.indexes.end(),
                     [&](const catalog::Index& ix) { return ix.unique && ix.field == f.name; });
}

}  // namespace

// Gives the value of a node before any field type is applied; Literal adds the coercion. Lists,
// objects and calls other than now() have no single value and reach the general error at the end.
Outcome<Stored> RawValue(const Node& node, const std::vector<Param>& params,
                         const std::function<catalog::Instant()>& now) {
  switch (node.kind) {
    case Kind::kNull:
      return Stored();
    case Kind::kBool:
      return Stored(node.b);
    case Kind::kString:
      return Stored(node.text);
    case Kind::kNumber:
      return node.is_int ? Stored(node.i) : Stored(node.f);
    case Kind::kParam:
      // Parameters count from $1. Testing for less than 1 first keeps a zero or negative number
      // from turning into a huge unsigned one in the cast. With two parameters given, $3 fails
      // with "$3 has no value (2 parameter(s) given)".
      if (node.i < 1 || static_cast<uint64_t>(node.i) > params.size()) {
        return kovql::Errorf(node.pos, "$%d has no value (%d parameter(s) given)", node.i,
                             params.size());
      }
      return FromParam(params[size_t(node.i - 1)]);
    case Kind::kCall:
      // The name matches in either case, so NOW() works too. A now with arguments leaves the
      // switch and is reported as not being a value.
      if (node.elems.empty() && base::EqualFold(node.text, "now")) return Stored(now());
      break;
    case Kind::kIdent:
      // A bare word gets its own message because forgotten quotes are the likely cause: {name:
      // Zorun} is told to write 'Zorun'.
      return kovql::Errorf(node.pos, "'%s' is a name, not a value; put text in quotes: '%s'",
                           node.text, node.text);
    default:
      break;
  }
  return kovql::Errorf(node.pos, "expected a value, found %s", kovql::Describe(node));
}

// The schema is held by pointer, so it must outlive this query; alias and env are owned.
FromQuery::FromQuery(const catalog::Schema& schema, std::string alias, Env env)
    : schema_(&schema), alias_(std::move(alias)), env_(std::move(env)) {}

// Any mode may replace "select", and a mode may repeat, so several insert_one steps add up.
// insert_one followed by update fails with "a statement can either insert or update, not both".
// mode_pos_ moves to the latest such step, which is where Finish places its messages.
Status FromQuery::SetMode(std::string_view mode, Pos pos) {
  if (mode_ != "select" && mode_ != mode) {
    return kovql::Errorf(pos, "a statement can either %s or %s, not both", mode_, mode);
  }
  mode_ = std::string(mode);
  mode_pos_ = pos;
  return {};
}

// Reads the steps in written order and stops at the first error. source_, fields_, set_ and the
// row sources point into st, so the statement must stay alive and unmoved while this query is
// used; condition values are held in conds_ itself.
Status FromQuery::Parse(const kovql::Statement& st, const std::vector<Param>& params) {
  source_ = &st.source;
  for (const kovql::Step& step : st.steps) {
    if (auto s = ParseStep(step, params); !s) return s;
  }
  // The flags are set in one pass after the steps, since conditions and order keys are added in
  // several places without them. Comparisons depend on them to treat decimals as numbers rather
  // than by their stored form.
  for (Cond& c : conds_) c.decimal = schema_->fields[c.field].type == "decimal";
  for (OrderKey& k : orders_) k.decimal = schema_->fields[k.field].type == "decimal";
  // Finish must come last: its rules concern the whole statement, and update may be written before
  // its where.
  return Finish();
}

// Dispatches on the exact step name. Steps that collect, such as where, order, fields and the
// inserts, add to what earlier ones left, while limit, offset and update replace the earlier
// value.
Status FromQuery::ParseStep(const kovql::Step& step, const std::vector<Param>& params) {
  const std::string& name = step.name;
  const auto& args = step.args;
  if (name == "where") return ParseWhere(step, params);
  if (name == "order") return ParseOrder(step);
  if (name == "fields") {
    // fields(['id', 'email']) and fields('id', 'email') mean the same. The nodes are only stored
    // here; their names are not resolved yet.
    if (args.size() == 1 && args[0].Is(Kind::kArray)) {
      for (const Node& n : args[0].elems) fields_.push_back(&n);
    } else {
      for (const Node& n : args) fields_.push_back(&n);
    }
    return {};
  }
  if (name == "limit" || name == "offset") {
    if (args.size() != 1) return kovql::Errorf(step.pos, ".%s(n) takes one number", name);
    auto n = IntArg(args[0], params, name);
    if (!n) return n.error();
    // This also catches unsigned values from 2^63 upward, which IntArg returns as negative. Zero
    // passes, and a limit of 0 selects no rows.
    if (*n < 0) return kovql::Errorf(step.pos, ".%s() cannot be negative", name);
    (name == "limit" ? limit_ : offset_) = *n;
    return {};
  }
  if (name == "get") {
    get_ = true;
    return {};
  }
  if (name == "all") {
    all_ = true;
    return {};
  }
  if (name == "commit") return {};  // a from() statement always applies its changes
  if (name == "insert_one") {
    if (auto s = SetMode("insert", step.pos); !s) return s;
    if (args.empty()) {
      return MakeError(step.pos, "insert_one needs values: insert_one({name: 'Zorun'})");
    }
    // A single object names its fields. Anything else is one row given by position, so
    // insert_one(1, 'a') becomes one entry in rows_ with two nodes.
    if (args.size() == 1 && args[0].Is(Kind::kObject)) {
      objects_.push_back(RowSource{&args[0], {}, nullptr});
      return {};
    }
    std::vector<const Node*> row;
    for (const Node& n : args) row.push_back(&n);
    rows_.push_back(RowSource{nullptr, std::move(row), nullptr});
    return {};
  }
  if (name == "insert_many") {
    if (auto s = SetMode("insert", step.pos); !s) return s;
    if (args.size() != 1) {
      return MakeError(step.pos, "insert_many takes one list: insert_many([{...}, {...}])");
    }
    if (!args[0].Is(Kind::kArray)) {
      return MakeError(args[0].pos, "insert_many takes a list of objects");
    }
    // When the step carries a lazy list, its rows are not visited here: the recorded kinds decide
    // where it goes. A list with both objects and lists is added once to objects_ and once to
    // rows_, so each reader must pick out its own kind. The check of other comes first, so a row
    // of another kind adds nothing.
    if (const kovql::LazyList* list = step.list ? &*step.list : nullptr) {
      if (list->other) return MakeError(*list->other, "insert_many rows must be objects or lists");
      const auto& k = list->kinds;
      if (std::count(k.begin(), k.end(), Kind::kObject)) objects_.push_back({nullptr, {}, list});
      if (std::count(k.begin(), k.end(), Kind::kArray)) rows_.push_back({nullptr, {}, list});
      return {};
    }
    // Objects and positional rows go to separate vectors: the order within each kind is kept, but
    // not the order between the two.
    for (const Node& el : args[0].elems) {
      if (el.Is(Kind::kObject)) {
        objects_.push_back(RowSource{&el, {}, nullptr});
      } else if (el.Is(Kind::kArray)) {
        std::vector<const Node*> row;
        for (const Node& n : el.elems) row.push_back(&n);
        rows_.push_back(RowSource{nullptr, std::move(row), nullptr});
      } else {
        return MakeError(el.pos, "insert_many rows must be objects or lists");
      }
    }
    return {};
  }
  if (name == "update") {
    if (auto s = SetMode("update", step.pos); !s) return s;
    if (args.size() != 1) {
      return MakeError(step.pos, "update takes one object: update({'name': 'Kardo'})");
    }
    // An empty object is refused, so an update always has at least one field to set.
    if (!args[0].Is(Kind::kObject) || args[0].keys.empty()) {
      return MakeError(step.pos, "update takes a non-empty object: update({'name': 'Kardo'})");
    }
    set_ = &args[0];
    return {};
  }
  if (name == "delete") return SetMode("delete", step.pos);
  if (name == "join") return MakeError(step.pos, "join is not implemented yet");
  if (name == "exact" || name == "result") {
    return kovql::Errorf(
        step.pos, ".%s() is not implemented yet; use .get() to return the affected rows", name);
  }
  return kovql::Errorf(step.pos,
                       "unknown step .%s() (where, fields, order, limit, offset, get, insert_one, "
                       "insert_many, update, delete, all)",
                       name);
}

// Checks the rules that depend on more than one step, whatever order the steps were written in.
Status FromQuery::Finish() {
  if (mode_ == "insert" && !conds_.empty()) {
    return MakeError(mode_pos_, "insert does not take where");
  }
  // The test is on collected conditions, not on the presence of a where step: where({}) adds none,
  // so .where({}).delete() is refused unless .all() is given.
  if ((mode_ == "update" || mode_ == "delete") && conds_.empty() && !all_) {
    return kovql::Errorf(
        mode_pos_, "%s without where would change every row; add .where({...}) or .all()", mode_);
  }
  if (verify_) {
    // A verify needs an equality with a non-null value on a unique field, which leaves at most one
    // row to check; an in or a range does not count. The operator is tested before vals[0] because
    // an empty in list leaves vals empty.
    const bool keyed = std::any_of(conds_.begin(), conds_.end(), [&](const Cond& c) {
      return c.op == Op::kEq && !table::IsNull(c.vals[0]) && UniqueField(*schema_, c.field);
    });
    if (!keyed) {
      return kovql::Errorf(verify_->pos,
                           "verify needs the primary key or a unique field in the same where, "
                           "e.g. where({'email': $1, '%s': {verify: $2}}); otherwise every row "
                           "would be checked",
                           schema_->fields[verify_->field].name);
    }
  }
  return {};
}

// where: '(' object ')'
Status FromQuery::ParseWhere(const kovql::Step& step, const std::vector<Param>& params) {
  // Each entry adds conditions that must hold together, and a second where step adds to the first.
  // A repeated key adds another condition instead of replacing one.
  if (step.args.size() != 1)
    return MakeError(step.pos, "where takes one object: where({'id': 1245})");
  const Node& obj = step.args[0];
  if (!obj.Is(Kind::kObject))
    return MakeError(obj.pos, "where takes an object: where({'id': 1245})");
  for (size_t k = 0; k < obj.keys.size(); ++k) {
    auto field = Resolve(obj.keys[k], obj.key_pos[k]);
    if (!field) return field.error();
    const Node& val = obj.elems[k];
    // An object as the value holds operators; anything else is an equality. {id: 5} and {id: {eq:
    // 5}} therefore leave the same condition.
    if (val.Is(Kind::kObject)) {
      if (auto s = ParseOperators(*field, val, params); !s) return s;
      continue;
    }
    auto v = Literal(*field, val, params);
    if (!v) return v.error();
    // Runs on the coerced value, so a null test on a password field passes, including one through
    // a parameter.
    if (auto s = PasswordCompare(schema_->fields[*field], *v, val); !s) return s;
    conds_.push_back(Cond{*field, Op::kEq, {std::move(*v)}, val.pos});
  }
  return {};
}

// operators: '{' op ':' value { ',' op ':' value } '}'
Status FromQuery::ParseOperators(int field, const Node& ops, const std::vector<Param>& params) {
  // Each operator becomes a condition of its own, so {gte: 1, lt: 5} adds two for the same field.
  // The exception is verify, which goes to verify_ and not to conds_.
  const catalog::Field& f = schema_->fields[field];
  const bool password = catalog::IsPassword(f);
  for (size_t k = 0; k < ops.keys.size(); ++k) {
    const std::string& key = ops.keys[k];
    const Pos key_pos = ops.key_pos[k];
    const Node& operand = ops.elems[k];
    const std::optional<Op> op = OpNamed(key);
    // This comes before the unknown-operator check, so any wrong operator on a password field gets
    // the hint about verify; an empty op also differs from kVerify. Only a literal null passes as
    // a null test: the node is examined, not its value, so {eq: $1} is refused even when $1 is
    // null.
    if (password && op != Op::kVerify) {
      const bool null_test = (op == Op::kEq || op == Op::kNe) && operand.Is(Kind::kNull);
      if (!null_test) {
        return kovql::Errorf(operand.pos,
                             "'%s' holds password hashes; check a password with {'%s': {verify: "
                             "$1}}",
                             f.name, f.name);
      }
    }
    if (!op) {
      return kovql::Errorf(key_pos, "unknown operator '%s' (eq, ne, gt, gte, lt, lte, in, verify)",
                           key);
    }
    if (*op == Op::kIn) {
      if (!operand.Is(Kind::kArray))
        return MakeError(operand.pos, "in takes a list: {in: [1, 2, 3]}");
      // The list becomes one condition with each element coerced to the field's type. An empty
      // list is accepted and leaves vals empty, so code reading vals[0] must check the operator
      // first.
      Cond c{field, Op::kIn, {}, operand.pos};
      for (const Node& el : operand.elems) {
        auto v = Literal(field, el, params);
        if (!v) return v.error();
        c.vals.push_back(std::move(*v));
      }
      conds_.push_back(std::move(c));
      continue;
    }
    if (*op == Op::kVerify) {
      if (!password) {
        return kovql::Errorf(
            key_pos, "verify works only on password_hash() fields; '%s' is not one", f.name);
      }
      // verify_ is not cleared between steps, so the limit of one password holds for the whole
      // statement.
      if (verify_) return MakeError(key_pos, "a where can verify one password");
      // RawValue is used in place of Literal because the operand is the password itself, not a
      // value to be coerced to the field that holds the hash.
      auto v = RawValue(operand, params, env_.now);
      if (!v) return v.error();
      if (!std::holds_alternative<std::string>(*v)) {
        return MakeError(operand.pos, "verify takes the password as text: {verify: $1}");
      }
      verify_ = Cond{field, Op::kVerify, {std::move(*v)}, key_pos};
      continue;
    }
    auto v = Literal(field, operand, params);
    if (!v) return v.error();
    conds_.push_back(Cond{field, *op, {std::move(*v)}, operand.pos});
  }
  return {};
}

// order: '(' '{' field ':' ('asc' | 'desc') { ',' ... } '}' ')'
Status FromQuery::ParseOrder(const kovql::Step& step) {
  // Keys are appended in written order and the first decides: {name: 'asc', id: 'desc'} uses id
  // only between equal names. A later order step adds lower-ranking keys.
  if (step.args.size() != 1) {
    return MakeError(step.pos, "order takes one object: order({'name': 'asc'})");
  }
  const Node& obj = step.args[0];
  if (!obj.Is(Kind::kObject))
    return MakeError(step.pos, "order takes an object: order({'name': 'asc'})");
  for (size_t k = 0; k < obj.keys.size(); ++k) {
    auto field = Resolve(obj.keys[k], obj.key_pos[k]);
    if (!field) return field.error();
    const Node& dir = obj.elems[k];
    std::string word;
    // Quoted and bare words are both accepted in either case. Any other node leaves word empty and
    // so fails the same check below.
    if (dir.Is(Kind::kString) || dir.Is(Kind::kIdent)) word = base::ToLower(dir.text);
    if (word != "asc" && word != "desc") {
      return MakeError(dir.pos, "order direction must be 'asc' or 'desc'");
    }
    orders_.push_back(OrderKey{*field, word == "desc"});
  }
  return {};
}

// Turns a field name into its index in the schema, the form that conditions and order keys hold.
// Names match exactly.
Outcome<int> FromQuery::Resolve(std::string_view name, Pos pos) const {
  std::string_view field = name;
  // Only the first dot separates a prefix. With alias u, "u.email" gives prefix "u" and field
  // "email"; the schema's own name works as a prefix too.
  if (const size_t dot = name.find('.'); dot != std::string_view::npos) {
    const std::string_view prefix = name.substr(0, dot);
    if (prefix != alias_ && prefix != schema_->name) {
      return kovql::Errorf(pos, "'%s' does not refer to %s (alias '%s')", prefix, schema_->name,
                           alias_);
    }
    field = name.substr(dot + 1);
  }
  const auto& fs = schema_->fields;
  for (size_t i = 0; i < fs.size(); ++i) {
    if (fs[i].name == field) return int(i);
  }
  std::string names;
  for (size_t i = 0; i < fs.size(); ++i) {
    if (i > 0) names += ", ";
    names += fs[i].name;
  }
  return kovql::Errorf(pos, "field '%s' does not exist in %s (%s)", field, schema_->name, names);
}

// Reads the value, then converts it to the field's type. Coerce is given no position, so its
// message is raised again at the node to point into the text.
Outcome<Stored> FromQuery::Literal(int field, const Node& node,
                                   const std::vector<Param>& params) const {
  auto raw = RawValue(node, params, env_.now);
  if (!raw) return raw.error();
  auto v = table::Coerce(schema_->fields[field], *raw);
  if (!v) return MakeError(node.pos, v.error().Message());
  return v;
}

// Refuses to compare a stored hash with a value, which could not tell whether a password is right.
// Null is let through so that rows without a password can be found.
Status PasswordCompare(const catalog::Field& field, const Stored& value, const Node& node) {
  if (table::IsNull(value) || !catalog::IsPassword(field)) return {};
  return kovql::Errorf(node.pos,
                       "'%s' holds password hashes; check a password with {'%s': {verify: $1}}",
                       field.name, field.name);
}

}  // namespace kovra::query

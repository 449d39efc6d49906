// The query engine behind from() statements: the parsed state of one statement and the
// routines that select, project and write its rows.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/catalog/catalog.h"
#include "kovra/kovql/ast.h"
#include "kovra/password/password.h"
#include "kovra/query/answer.h"
#include "kovra/table/table.h"

namespace kovra::query {

using tavik::base::Error;
using tavik::base::Status;
template <class T>
using Outcome = tavik::base::Result<T>;

using Node = kovql::Value;
using Stored = table::Value;

// How a where condition compares a row's value with its own values.
enum class Op { kEq, kNe, kGt, kGte, kLt, kLte, kIn, kVerify };

// One where condition; its values are already in the field's stored form (verify: the text).
struct Cond {
  int field = -1;
  Op op = Op::kEq;
  std::vector<Stored> vals;
  kovql::Pos pos;        // the operator key, for verify
  bool decimal = false;  // the field's texts compare as exact numbers
};

// One sort key.
struct OrderKey {
  int field = -1;
  bool desc = false;
  bool decimal = false;
};

// How a selection finds its candidate rows, and whether they arrive in the statement's order.
struct Plan {
  enum class Access {
    kNone,        // no row can match
    kKey,         // a primary-key equality: one lookup
    kKeys,        // a primary-key list (in): one lookup per value
    kIndex,       // an index equality: the entries of one value
    kKeyRange,    // primary keys between bounds (or all of them) in one order
    kIndexOrder,  // an index read in the order of its field
    kScan,        // every row
  };
  Access access = Access::kScan;
  Stored value;                                        // kKey, kIndex
  std::vector<Stored> values;                          // kKeys, ascending and without repeats
  const catalog::Index* index = nullptr;               // kIndex, kIndexOrder
  table::ValueRange range;                             // kKeyRange, kIndexOrder
  table::KeyOrder key_order = table::KeyOrder::kScan;  // kKeyRange, and kIndex by primary key
  bool desc = false;                                   // kIndexOrder
  bool ordered = false;          // candidates come in the statement's order: no sort
  std::vector<OrderKey> orders;  // the order keys that can tell two matching rows apart
};

// One output column: a field shown under a name, possibly through FORMAT or TO_DATE.
struct Projection {
  std::string name;
  int field = -1;
  std::string fn;           // "", "FORMAT" or "TO_DATE"
  std::string arg;          // the date format of fn
  catalog::Layout layout;   // fn's layout, or the field's own when own_layout
  bool own_layout = false;  // a plain temporal column: the answer read its layout once
  bool rfc3339 = false;     // own_layout, and that layout is the RFC 3339 date-time
  bool masked = false;      // a password-hash field
  bool temporal = false;    // date, datetime, time or timestamp
};

// A row answer built one row at a time: its columns, each row's display texts and typed cells.
class Answer {
 public:
  // The rows are kept in the form asked for (a count is kept as rows).
  // With a sink, each row goes to it as it is added and the answer keeps none.
  Answer(const catalog::Schema& schema, std::vector<Projection> cols, Answers form = Answers::kRows,
         RowSink* sink = nullptr);
  void Reserve(size_t rows);
  void Add(const std::vector<Stored>& vals);
  // A row read in place; only for the forms that keep values alone (a sink, packed, values).
  void Add(std::span<const table::ValueView> vals);
  // Whether rows read in place may be added.
  bool TakesViews() const {
    return sink_ || form_ == Answers::kPacked || form_ == Answers::kValues;
  }
  // The answer with its message; RowsAffected is the number of rows.
  StatementResult Finish(std::string message);

 private:
  const catalog::Schema* schema_;
  std::vector<Projection> cols_;
  Answers form_;
  RowSink* sink_;
  int64_t sunk_ = 0;
  std::vector<CellView> row_;         // the sink's row, reused
  std::vector<std::string> scratch_;  // per column: the sink's texts made here
  // Per column: the time whose text scratch_ holds, so that a row with the time of the row
  // above (a batch's rows) reuses that text.
  std::vector<std::optional<int64_t>> made_from_;
  std::vector<Stored> owned_;  // a row read in place, as stored values, when a cell needs them
  StatementResult r_;
};

// What a statement takes from its handle: the clock, the password cost and the dummy hash
// that verifications without a stored hash are checked against.
struct Env {
  std::function<catalog::Instant()> now;
  password::Params pw;
  std::string_view dummy_hash;
  // Keeps the schema alive for rows packed after the statement (Answers::kLater); without it
  // a write's answer is built at once.
  std::shared_ptr<const void> keep;
};

// The state of one from() statement, filled from its steps and read by one runner.
class FromQuery {
 public:
  FromQuery(const catalog::Schema& schema, std::string alias, Env env);

  // Reads every step with its checks, then the checks that need the whole statement.
  Status Parse(const kovql::Statement& st, const std::vector<Param>& params);
  // The runner of the statement's mode, inside its transaction; a read answers as asked.
  Outcome<StatementResult> Run(table::Table& t, const std::vector<Param>& params,
                               Answers answers = Answers::kRows, RowSink* sink = nullptr);

  bool Writes() const { return mode_ != "select"; }
  bool Verifies() const { return verify_.has_value(); }
  void SetDummyHash(std::string_view h) { env_.dummy_hash = h; }

  // The selection shared by reads, updates and deletes.
  Outcome<std::vector<table::Row>> Matching(table::Table& t);
  // The plan a selection takes, in words (for tests).
  std::string PlanText() const;
  bool Matches(const std::vector<Stored>& vals) const;
  // Matches for a row read in place: `probe` takes owned copies of the fields the conditions
  // read (its memory is reused from row to row).
  bool MatchesViews(std::span<const table::ValueView> vals, std::vector<Stored>& probe) const;
  // The columns of the output, or the first projection error.
  Outcome<std::vector<Projection>> Projections() const;
  Outcome<StatementResult> Output(const std::vector<table::Row>& rows, std::string message) const;

  Outcome<int> Resolve(std::string_view name, kovql::Pos pos) const;

 private:
  Status SetMode(std::string_view mode, kovql::Pos pos);
  Status ParseStep(const kovql::Step& step, const std::vector<Param>& params);
  Status ParseWhere(const kovql::Step& step, const std::vector<Param>& params);
  Status ParseOperators(int field, const Node& ops, const std::vector<Param>& params);
  Status ParseOrder(const kovql::Step& step);
  Status Finish();
  Outcome<Stored> Literal(int field, const Node& node, const std::vector<Param>& params) const;

  // The access plan, chosen from the where conditions, the order keys and the limit.
  Plan Choose() const;
  // The candidates of a plan, in scan order (partition by partition, key order), or in the
  // statement's order for an ordered plan; every candidate still meets every condition only
  // after Matches. Without `with_keys` a row may come without its key (reads).
  Status Candidates(table::Table& t, const Plan& plan, const table::RowFn& fn,
                    bool with_keys = true) const;
  // An index read in its field's order: whole groups of equal values, each in scan order and
  // sorted by the later keys, until `reach` rows matched. False when the index does not agree
  // with the rows it points to (the caller then sorts a scan).
  Outcome<bool> IndexOrdered(table::Table& t, const Plan& plan, size_t reach,
                             std::vector<table::Row>& out) const;
  Outcome<std::vector<table::Row>> ApplyVerify(std::vector<table::Row> rows) const;
  // The first n rows in sort order, kept while the candidates stream by (stable: ties in
  // candidate order), so a sort with a limit holds only n rows at a time.
  Status TopRows(table::Table& t, const Plan& plan, size_t n, std::vector<table::Row>& out) const;
  Outcome<Projection> ProjectionOf(const Node& node) const;

  Outcome<StatementResult> RunSelect(table::Table& t);
  // The number of rows the selection gives, without building them where the plan allows.
  Outcome<int64_t> CountMatching(table::Table& t);
  Outcome<StatementResult> RunInsert(table::Table& t, const std::vector<Param>& params);
  Outcome<StatementResult> RunUpdate(table::Table& t, const std::vector<Param>& params);
  // An update that changes only records, of every row the plan finds, without keeping rows.
  Outcome<StatementResult> StreamRecordUpdate(table::Table& t, const Plan& p,
                                              const std::vector<Stored>& change);
  Outcome<StatementResult> RunDelete(table::Table& t);
  // The answer of a write of `count` rows; `rows` (those rows) are shown with .get().
  Outcome<StatementResult> WriteResult(std::vector<table::Row> rows, size_t count,
                                       std::string_view verb) const;
  // A write's answer whose rows are packed when first read (Answers::kLater): its message,
  // count and columns now, `later` keeping the rows.
  StatementResult LaterResult(const std::vector<Projection>& cols, std::string message,
                              std::shared_ptr<const LaterRows> later) const;
  // An object's key list resolved to field places, remembered while the next objects repeat it.
  struct KeyMemo {
    bool valid = false;
    std::vector<std::string> keys;
    std::vector<int> places;
  };
  Outcome<const std::vector<int>*> KeyPlaces(const Node& obj, KeyMemo& memo) const;
  // Each positional row to insert, in order.
  // The field places of a list of parameter objects, when each key names a field and each
  // parameter is given; otherwise the list is read value by value, which finds the first error.
  std::optional<std::vector<int>> ParamPlaces(const kovql::LazyList& list, size_t params) const;
  Status EachRow(const std::function<Status(const std::vector<const Node*>&)>& fn) const;
  Outcome<std::vector<Stored>> ObjectRow(const Node& obj, const std::vector<Param>& params) const;

  const catalog::Schema* schema_;
  std::string alias_;
  Env env_;
  std::vector<Cond> conds_;
  std::optional<Cond> verify_;
  Answers answers_ = Answers::kRows;  // the form of a read's answer
  RowSink* sink_ = nullptr;           // a read's rows go here instead, when set
  bool later_ = false;                // a write's rows are packed when read (Answers::kLater)
  std::vector<const Node*> fields_;
  std::vector<OrderKey> orders_;
  int64_t limit_ = -1;
  int64_t offset_ = 0;
  bool all_ = false;
  bool get_ = false;
  // Insert rows in the order given: an object (objects_) or a positional row (rows_) given in
  // the tree, or the objects or lists of an insert_many list kept as text (read when run).
  struct RowSource {
    const Node* object = nullptr;
    std::vector<const Node*> values;
    const kovql::LazyList* list = nullptr;
  };
  std::vector<RowSource> rows_;
  std::vector<RowSource> objects_;
  const std::string* source_ = nullptr;  // the statement's text, which lazy lists lie in
  const Node* set_ = nullptr;
  std::string mode_ = "select";
  kovql::Pos mode_pos_;
};

// A parameter's value as stored.
Stored FromParam(const Param& p);
// A node as a plain value: literals, $N parameters and now(); a positioned error otherwise.
Outcome<Stored> RawValue(const Node& node, const std::vector<Param>& params,
                         const std::function<catalog::Instant()>& now);

// -1, 0 or 1: null lowest, numbers by value, false before true, texts and bytes byte-wise,
// other pairs by their plain texts. NaN sorts above every number, so the order stays strict.
int Compare(const Stored& a, const Stored& b);
// Compare, with decimal texts of a decimal field compared as exact numbers.
int CompareField(const catalog::Field& field, const Stored& a, const Stored& b);
int CompareValues(bool decimal, const Stored& a, const Stored& b);
// Below 0 when a row with values a sorts before one with values b under the keys.
int OrderCompare(const std::vector<OrderKey>& keys, const std::vector<Stored>& a,
                 const std::vector<Stored>& b);

// The argon2id hash of a password for a password-hash field, under its pepper.
Outcome<std::string> HashField(const catalog::Field& field, std::string_view value,
                               const password::Params& params);
// Whether a stored text is a hash to keep as it is: an encoded argon2id hash whose cost does not
// exceed `params` (a costlier one would make every later verify a denial of service).
bool AcceptableHash(std::string_view text, const password::Params& params);
// Refuses a plain comparison with a non-null value on a password-hash field.
Status PasswordCompare(const catalog::Field& field, const Stored& value, const Node& node);

// The display text and the typed value of one output cell.
std::string CellText(const catalog::Schema& schema, const Projection& p,
                     const std::vector<Stored>& vals);
Cell CellValue(const Projection& p, const std::vector<Stored>& vals, std::string text);

}  // namespace kovra::query

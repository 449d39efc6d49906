// Row writes of a from() statement (insert, update, delete, all or nothing within its
// transaction) and the password side: hashing, planted hashes and verification.
#include "base/format.h"
#include "kovra/catalog/checks.h"
#include "kovra/kovql/parser.h"
#include "kovra/query/query.h"

namespace kovra::query {

namespace {

// A write's rows as values, packed when read.
class RowsLater final : public LaterRows {
 public:
  RowsLater(std::shared_ptr<const void> keep, const catalog::Schema& schema,
            std::vector<Projection> cols, std::vector<table::Row> rows)
      : keep_(std::move(keep)), schema_(&schema), cols_(std::move(cols)), rows_(std::move(rows)) {}
  size_t RowCount() const override { return rows_.size(); }
  tavik::base::Result<Packed> Pack() const override {
    Answer a(*schema_, cols_, Answers::kPacked);
    a.Reserve(rows_.size());
    for (const table::Row& row : rows_) a.Add(row.vals);
    return std::move(a.Finish({}).Cells);
  }

 private:
  std::shared_ptr<const void> keep_;  // holds *schema_
  const catalog::Schema* schema_;
  std::vector<Projection> cols_;
  std::vector<table::Row> rows_;
};

// The rows of an update that rewrote records alone, as their new records, decoded when read.
class RecordsLater final : public LaterRows {
 public:
  RecordsLater(std::shared_ptr<const void> keep, const catalog::Schema& schema,
               std::vector<Projection> cols, table::Table::Rewrites rewrites)
      : keep_(std::move(keep)),
        schema_(&schema),
        cols_(std::move(cols)),
        rewrites_(std::move(rewrites)) {}
  size_t RowCount() const override { return rewrites_.size(); }
  tavik::base::Result<Packed> Pack() const override {
    Answer a(*schema_, cols_, Answers::kPacked);
    a.Reserve(rewrites_.size());
    const table::RecordLayout layout(*schema_);
    std::vector<table::ValueView> views;
    auto st = rewrites_.Each(
        [&](int64_t, std::span<const uint8_t>, std::span<const uint8_t> record) -> Status {
          if (auto d = table::DecodeRecordViews(layout, record, views); !d.ok()) return d;
          a.Add(std::span<const table::ValueView>(views));
          return {};
        });
    if (!st.ok()) return st.error();
    return std::move(a.Finish({}).Cells);
  }

 private:
  std::shared_ptr<const void> keep_;  // holds *schema_
  const catalog::Schema* schema_;
  std::vector<Projection> cols_;
  table::Table::Rewrites rewrites_;
};

}  // namespace

using kovql::Kind;
using kovql::MakeError;
using tavik::base::Errorf;
using tavik::base::Sprintf;

bool AcceptableHash(std::string_view text, const password::Params& params) {
  const std::optional<password::Params> c = password::CostOf(text);
  return c && c->Memory <= params.Memory && c->Time <= params.Time && c->Threads <= params.Threads;
}

Outcome<std::string> HashField(const catalog::Field& field, std::string_view value,
                               const password::Params& params) {
  auto pepper = password::ResolvePepper(catalog::PepperOf(field.checks));
  if (!pepper) return pepper.error();
  return password::Hash(password::Peppered(value, *pepper), params);
}

Outcome<std::vector<table::Row>> FromQuery::ApplyVerify(std::vector<table::Row> rows) const {
  const catalog::Field& f = schema_->fields[verify_->field];
  auto pepper = password::ResolvePepper(catalog::PepperOf(f.checks));
  if (!pepper) return Errorf("%s: %w", f.name, pepper.error());
  const std::string candidate =
      password::Peppered(std::get<std::string>(verify_->vals[0]), *pepper);
  const std::string* stored = nullptr;
  if (rows.size() == 1) {
    const auto* s = std::get_if<std::string>(&rows[0].vals[verify_->field]);
    if (s && !s->empty() && password::IsHash(*s)) stored = s;
  }
  if (stored == nullptr) {
    // The same work as a real check, so the time taken does not tell whether the row exists.
    (void)password::Verify(candidate, env_.dummy_hash);
    return std::vector<table::Row>();
  }
  auto ok = password::Verify(candidate, *stored);
  if (!ok || !*ok) return std::vector<table::Row>();
  return rows;
}

Outcome<StatementResult> FromQuery::Run(table::Table& t, const std::vector<Param>& params,
                                        Answers answers, RowSink* sink) {
  // A write's rows (with .get()) come in the form asked, or as rows when only counts were.
  later_ = answers == Answers::kLater && env_.keep != nullptr && sink == nullptr;
  answers_ = answers == Answers::kCounts  ? Answers::kRows
             : answers == Answers::kLater ? Answers::kPacked
                                          : answers;
  sink_ = answers == Answers::kCounts ? nullptr : sink;
  if (mode_ == "delete") return RunDelete(t);
  if (mode_ == "insert") return RunInsert(t, params);
  if (mode_ == "update") return RunUpdate(t, params);
  if (answers != Answers::kCounts) return RunSelect(t);
  auto n = CountMatching(t);
  if (!n) return n.error();
  // The columns would have been built after the selection: their errors still come.
  if (auto cols = Projections(); !cols) return cols.error();
  StatementResult r;
  r.Message = std::to_string(*n) + " row(s)";
  r.RowsAffected = *n;
  return r;
}

Outcome<std::vector<Stored>> FromQuery::ObjectRow(const Node& obj,
                                                  const std::vector<Param>& params) const {
  std::vector<Stored> row(schema_->fields.size(), Stored(table::Missing{}));
  for (size_t k = 0; k < obj.keys.size(); ++k) {
    auto field = Resolve(obj.keys[k], obj.key_pos[k]);
    if (!field) return field.error();
    auto v = RawValue(obj.elems[k], params, env_.now);
    if (!v) return v.error();
    row[size_t(*field)] = std::move(*v);
  }
  return row;
}

// The field places of an object's keys; objects of a bulk insert mostly repeat one key list,
// which is then resolved once.
Outcome<const std::vector<int>*> FromQuery::KeyPlaces(const Node& obj, KeyMemo& memo) const {
  if (!memo.valid || memo.keys != obj.keys) {
    memo.valid = false;
    memo.places.clear();
    for (size_t k = 0; k < obj.keys.size(); ++k) {
      auto field = Resolve(obj.keys[k], obj.key_pos[k]);
      if (!field) return field.error();
      memo.places.push_back(*field);
    }
    memo.keys = obj.keys;
    memo.valid = true;
  }
  return &memo.places;
}

std::optional<std::vector<int>> FromQuery::ParamPlaces(const kovql::LazyList& list,
                                                       size_t params) const {
  if (!list.param_objects || list.param_objects->max_param > params) return std::nullopt;
  std::vector<int> places;
  for (const std::string& key : list.param_objects->keys) {
    auto field = Resolve(key, list.pos);
    if (!field) return std::nullopt;
    places.push_back(*field);
  }
  return places;
}

Status FromQuery::EachRow(const std::function<Status(const std::vector<const Node*>&)>& fn) const {
  std::vector<const Node*> values;
  for (const RowSource& src : rows_) {
    if (!src.list) {
      if (auto st = fn(src.values); !st) return st;
      continue;
    }
    auto st = kovql::ForEachValue(*source_, *src.list, [&](Node& v) -> Status {
      if (!v.Is(Kind::kArray)) return {};
      values.clear();
      for (const Node& n : v.elems) values.push_back(&n);
      return fn(values);
    });
    if (!st) return st;
  }
  return {};
}

Outcome<StatementResult> FromQuery::RunInsert(table::Table& t, const std::vector<Param>& params) {
  // One pass over the rows in order: each row's keys and values are checked and its values
  // built, and the rows go to the table in batches. A key or value error anywhere ends the
  // statement, before any row the table refused (nothing is kept of a failed statement), so that
  // errors come as if every row had been checked before the first was written.
  constexpr size_t kBatch = 16384;
  KeyMemo memo;
  size_t total = 0;
  std::optional<std::pair<size_t, Error>> refused;  // row number from 1, the table's error
  std::vector<table::Row> stored;
  std::vector<std::vector<Stored>> batch;
  size_t batch_first = 0;
  t.BatchMeta();
  auto flush = [&] {
    if (batch.empty() || refused) return;
    auto failed = t.InsertBatch(std::move(batch), get_ ? &stored : nullptr);
    batch.clear();
    if (!failed) {
      refused.emplace(0, failed.error());
    } else if (*failed) {
      refused.emplace(batch_first + (*failed)->row + 1, (*failed)->error);
    }
  };
  auto add = [&](std::vector<Stored> row) {
    if (batch.empty()) batch_first = total;
    ++total;
    if (refused) return;
    batch.push_back(std::move(row));
    if (batch.size() >= kBatch) flush();
  };
  auto object_row = [&](const Node& obj) -> Status {
    std::vector<Stored> row(schema_->fields.size(), Stored(table::Missing{}));
    const bool known = memo.valid && memo.keys == obj.keys;
    // Key by key, each key's value right after it.
    for (size_t k = 0; k < obj.keys.size(); ++k) {
      int place = known ? memo.places[k] : -1;
      if (!known) {
        auto field = Resolve(obj.keys[k], obj.key_pos[k]);
        if (!field) return field.error();
        place = *field;
      }
      auto v = RawValue(obj.elems[k], params, env_.now);
      if (!v) return v.error();
      row[size_t(place)] = std::move(*v);
    }
    if (!known) {
      if (auto places = KeyPlaces(obj, memo); !places) return places.error();
    }
    add(std::move(row));
    return {};
  };
  for (const RowSource& src : objects_) {
    if (src.object) {
      if (auto st = object_row(*src.object); !st) return st.error();
      continue;
    }
    if (auto places = ParamPlaces(*src.list, params.size())) {
      const auto& objects = *src.list->param_objects;
      const size_t keys = places->size();
      for (size_t at = 0; at + keys <= objects.params.size(); at += keys) {
        std::vector<Stored> row(schema_->fields.size(), Stored(table::Missing{}));
        for (size_t k = 0; k < keys; ++k) {
          row[size_t((*places)[k])] = FromParam(params[objects.params[at + k] - 1]);
        }
        add(std::move(row));
      }
      continue;
    }
    auto st = kovql::ForEachValue(*source_, *src.list, [&](Node& v) -> Status {
      return v.Is(Kind::kObject) ? object_row(v) : Status();
    });
    if (!st) return st.error();
  }
  if (!rows_.empty()) {
    if (fields_.empty()) {
      return MakeError(mode_pos_,
                       "positional values need .fields('name', 'surname', ...) to say where they "
                       "go; or use insert_one({name: ...})");
    }
    std::vector<int> places;
    for (const Node* n : fields_) {
      if (!n->Is(Kind::kString))
        return MakeError(n->pos, "with insert, fields() lists field names");
      auto field = Resolve(n->text, n->pos);
      if (!field) return field.error();
      places.push_back(*field);
    }
    auto positional = EachRow([&](const std::vector<const Node*>& values) -> Status {
      if (values.size() != places.size()) {
        return kovql::Errorf(mode_pos_, "%d values for %d fields", values.size(), places.size());
      }
      std::vector<Stored> row(schema_->fields.size(), Stored(table::Missing{}));
      for (size_t k = 0; k < values.size(); ++k) {
        auto v = RawValue(*values[k], params, env_.now);
        if (!v) return v.error();
        row[size_t(places[k])] = std::move(*v);
      }
      add(std::move(row));
      return {};
    });
    if (!positional) return positional.error();
    fields_.clear();  // .get() then shows every column of the inserted rows
  }
  flush();
  if (refused) {
    // A storage error (no row) and the error of a single row come as the table gave them.
    if (refused->first == 0 || total < 2) return refused->second;
    return Errorf("row %d: %w (nothing was inserted)", refused->first, refused->second);
  }
  if (auto st = t.FlushMeta(); !st) return st.error();
  return WriteResult(std::move(stored), total, "inserted");
}

Outcome<StatementResult> FromQuery::RunUpdate(table::Table& t, const std::vector<Param>& params) {
  auto change = ObjectRow(*set_, params);
  if (!change) return change.error();
  if (!verify_ && limit_ < 0 && offset_ == 0 && !(get_ && sink_) && t.RecordOnly(*change)) {
    // With .get(), only when the rows pass in the order the answer shows them.
    Plan p = Choose();
    if (p.access != Plan::Access::kIndexOrder && (!get_ || p.ordered || p.orders.empty())) {
      return StreamRecordUpdate(t, p, *change);
    }
  }
  auto rows = Matching(t);
  if (!rows) return rows.error();
  if (t.RecordOnly(*change)) {
    // Only the rows' own records change: all of them at once, each leaf rewritten once.
    auto changed = t.UpdateRecords(std::move(*rows), *change);
    if (!changed) return Errorf("%w (no rows were changed)", changed.error());
    const size_t n = changed->size();
    return WriteResult(std::move(*changed), n, "updated");
  }
  std::vector<table::Row> changed;
  changed.reserve(rows->size());
  for (const table::Row& row : *rows) {
    auto next = t.Update(row.part, row.key, row.vals, *change);
    if (!next) return Errorf("%w (no rows were changed)", next.error());
    changed.push_back(std::move(*next));
  }
  const size_t n = changed.size();
  return WriteResult(std::move(changed), n, "updated");
}

Outcome<StatementResult> FromQuery::StreamRecordUpdate(table::Table& t, const Plan& p,
                                                       const std::vector<Stored>& change) {
  // Every matching row, in any order, is all that the update reads: each new record is encoded
  // from the scanned values as they pass, so no row is copied or kept. Errors come as the
  // rows-then-update order gives them: a read error first, then a bad value (only when a row
  // matched), then the first row that does not encode. With .get(), each changed row goes to the
  // answer as it passes, and a bad projection comes last, where the answer would be made.
  auto set = t.CheckRecordChange(change);
  table::Table::Rewrites rewrites;
  size_t matched = 0;
  tavik::base::Error encode_error;
  std::optional<Answer> answer;
  std::vector<Projection> later_cols;  // later_: the answer's columns, its rows packed when read
  tavik::base::Error projection_error;
  if (get_) {
    if (auto cols = Projections(); !cols) {
      projection_error = cols.error();
    } else if (later_) {
      later_cols = std::move(*cols);
    } else {
      answer.emplace(*schema_, std::move(*cols), answers_, sink_);
    }
  }
  std::vector<Stored> changed;  // the row with its new values, for the answer
  // A key range is read in place: the new record is encoded from the stored one's views
  // straight into the block of new records, next to a copy of its key.
  std::vector<Stored> probe;
  std::vector<table::ValueView> changed_views;
  auto in_place = [&](int64_t part, std::span<const uint8_t> key,
                      std::span<const table::ValueView> vals) -> Outcome<bool> {
    if (!MatchesViews(vals, probe)) return true;
    ++matched;
    if (!set || encode_error) return true;
    auto added = rewrites.Add(part, key, [&](table::Bytes& out) {
      return table::AppendRecord(*schema_, vals, *set, out);
    });
    if (!added) {
      encode_error = added.error();
      return true;
    }
    if (answer) {
      changed_views.assign(vals.begin(), vals.end());
      for (const auto& [i, v] : *set) changed_views[i] = table::ViewOf(v);
      if (answer->TakesViews()) {
        answer->Add(std::span<const table::ValueView>(changed_views));
      } else {
        changed.clear();
        for (const table::ValueView& v : changed_views) changed.push_back(table::Own(v));
        answer->Add(changed);
      }
    }
    return true;
  };
  auto by_row = [&](const table::Row& row) -> Outcome<bool> {
    if (!Matches(row.vals)) return true;
    ++matched;
    if (!set || encode_error) return true;
    auto added = rewrites.Add(row.part, row.key, [&](table::Bytes& out) {
      return table::AppendRecord(*schema_, row.vals, *set, out);
    });
    if (!added) {
      encode_error = added.error();
      return true;
    }
    if (answer) {
      changed = row.vals;
      changed.resize(schema_->fields.size());
      for (const auto& [i, v] : *set) changed[i] = v;
      answer->Add(changed);
    }
    return true;
  };
  auto st = p.access == Plan::Access::kKeyRange ? t.ScanKeyViews(p.range, p.key_order, in_place)
                                                : Candidates(t, p, by_row);
  if (!st) return st.error();
  if (matched > 0 && !set) return Errorf("%w (no rows were changed)", set.error());
  if (encode_error) return Errorf("%w (no rows were changed)", encode_error);
  if (auto put = t.PutRecords(rewrites); !put)
    return Errorf("%w (no rows were changed)", put.error());
  if (!get_) return WriteResult({}, matched, "updated");
  if (projection_error) return projection_error;
  std::string message = Sprintf("%d row(s) updated in %s:", matched, schema_->name);
  if (later_) {
    auto later = std::make_shared<const RecordsLater>(env_.keep, *schema_, later_cols,
                                                      std::move(rewrites));
    return LaterResult(later_cols, std::move(message), std::move(later));
  }
  return answer->Finish(std::move(message));
}

Outcome<StatementResult> FromQuery::RunDelete(table::Table& t) {
  auto rows = Matching(t);
  if (!rows) return rows.error();
  t.BatchMeta();
  if (auto st = t.DeleteRows(*rows); !st) return Errorf("%w (no rows were deleted)", st.error());
  if (auto st = t.FlushMeta(); !st) return Errorf("%w (no rows were deleted)", st.error());
  const size_t n = rows->size();
  return WriteResult(std::move(*rows), n, "deleted");
}

StatementResult FromQuery::LaterResult(const std::vector<Projection>& cols, std::string message,
                                       std::shared_ptr<const LaterRows> later) const {
  StatementResult r;
  r.Message = std::move(message);
  r.RowsAffected = int64_t(later->RowCount());
  r.Columns.reserve(cols.size());
  for (const Projection& p : cols) r.Columns.push_back(p.name);
  r.Later = std::move(later);
  return r;
}

Outcome<StatementResult> FromQuery::WriteResult(std::vector<table::Row> rows, size_t count,
                                                std::string_view verb) const {
  const std::string text = Sprintf("%d row(s) %s in %s", count, verb, schema_->name);
  if (get_ && later_) {
    auto cols = Projections();
    if (!cols) return cols.error();
    auto later = std::make_shared<const RowsLater>(env_.keep, *schema_, *cols, std::move(rows));
    return LaterResult(*cols, text + ":", std::move(later));
  }
  if (get_) return Output(rows, text + ":");
  StatementResult r;
  r.Message = text + ".";
  r.RowsAffected = int64_t(count);
  return r;
}

}  // namespace kovra::query

// Projection: the columns of fields(), the functions CAST, FORMAT and TO_DATE, the display text
// and typed value of each cell, password hashes masked.
#include <charconv>
#include <climits>
#include <type_traits>
#include <variant>

#include "base/format.h"
#include "base/utf8.h"
#include "kovra/catalog/checks.h"
#include "kovra/query/query.h"
#include "kovra/table/coerce.h"

namespace kovra::query {

using kovql::Kind;
using kovql::MakeError;
namespace base = tavik::base;

namespace {

constexpr std::string_view kMask = "\u2022\u2022\u2022\u2022\u2022\u2022";

bool Temporal(std::string_view type) {
  return type == "date" || type == "datetime" || type == "time" || type == "timestamp";
}

bool IntegerType(std::string_view type) {
  static constexpr std::string_view kInts[] = {"int8",  "int16",  "int32",  "int64",
                                               "uint8", "uint16", "uint32", "uint64"};
  for (std::string_view t : kInts) {
    if (t == type) return true;
  }
  return false;
}

int64_t AsSeconds(const Stored& v) {
  if (auto* i = std::get_if<int64_t>(&v)) return *i;
  if (auto* u = std::get_if<uint64_t>(&v))
    return *u > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(*u);
  return 0;
}

Projection Column(const catalog::Schema& s, int field) {
  Projection p;
  p.name = s.fields[field].name;
  p.field = field;
  p.masked = catalog::IsPassword(s.fields[field]);
  p.temporal = Temporal(s.fields[field].type);
  return p;
}

}  // namespace

Outcome<Projection> FromQuery::ProjectionOf(const Node& node) const {
  if (node.Is(Kind::kString)) {
    auto field = Resolve(node.text, node.pos);
    if (!field) return field.error();
    return Column(*schema_, *field);
  }
  if (node.Is(Kind::kIdent)) {
    return kovql::Errorf(node.pos, "write field names in quotes: '%s'", node.text);
  }
  if (!node.Is(Kind::kCall)) {
    return MakeError(node.pos, "fields() takes field names such as 'u.name' or '*'");
  }
  const std::string fn = base::ToUpper(node.text);
  if (fn == "FORMAT" || fn == "TO_DATE") {
    if (node.elems.size() != 2) {
      return kovql::Errorf(node.pos, "%s(field, 'dd-mm-yyyy') takes two arguments", fn);
    }
    auto inner = ProjectionOf(node.elems[0]);
    if (!inner) return inner.error();
    if (!inner->fn.empty()) return kovql::Errorf(node.pos, "%s cannot wrap %s", fn, inner->fn);
    const Node& format = node.elems[1];
    if (!format.Is(Kind::kString)) {
      return kovql::Errorf(format.pos,
                           "%s's second argument is a format such as 'dd-mm-yyyy hh:ii:ss'", fn);
    }
    auto layout = catalog::DateLayout(format.text, true, true);
    if (!layout) return MakeError(format.pos, layout.error().Message());
    const catalog::Field& f = schema_->fields[inner->field];
    if (fn == "FORMAT" && !Temporal(f.type)) {
      return kovql::Errorf(node.pos,
                           "FORMAT applies to date and time fields; '%s' is %s (use TO_DATE for "
                           "integer timestamps)",
                           f.name, f.type);
    }
    if (fn == "TO_DATE" && !Temporal(f.type) && !IntegerType(f.type)) {
      return kovql::Errorf(node.pos, "TO_DATE converts integer timestamps or dates; '%s' is %s",
                           f.name, f.type);
    }
    inner->fn = fn;
    inner->arg = format.text;
    inner->layout = std::move(*layout);
    return inner;
  }
  if (fn == "CAST") {
    if (node.elems.size() != 2) {
      return MakeError(node.pos, "CAST(field, 'new_name') takes two arguments");
    }
    auto inner = ProjectionOf(node.elems[0]);
    if (!inner) return inner.error();
    const Node& name = node.elems[1];
    if (!name.Is(Kind::kString) || name.text.empty()) {
      return MakeError(name.pos,
                       "CAST's second argument is the new column name: CAST('u.id', 'no')");
    }
    inner->name = name.text;
    return inner;
  }
  return kovql::Errorf(node.pos, "unknown function %s() in fields (CAST, FORMAT, TO_DATE)",
                       node.text);
}

Outcome<std::vector<Projection>> FromQuery::Projections() const {
  std::vector<Projection> out;
  const int n = int(schema_->fields.size());
  out.reserve(fields_.empty() ? size_t(n) : fields_.size());
  if (fields_.empty()) {
    for (int i = 0; i < n; ++i) out.push_back(Column(*schema_, i));
    return out;
  }
  for (const Node* node : fields_) {
    if (node->Is(Kind::kString) && node->text == "*") {
      for (int i = 0; i < n; ++i) out.push_back(Column(*schema_, i));
      continue;
    }
    auto p = ProjectionOf(*node);
    if (!p) return p.error();
    out.push_back(std::move(*p));
  }
  return out;
}

std::string CellText(const catalog::Schema& schema, const Projection& p,
                     const std::vector<Stored>& vals) {
  const Stored& v = vals[p.field];
  if (table::IsNull(v)) return "null";
  const catalog::Field& f = schema.fields[p.field];
  if (p.masked) return std::string(kMask);
  if (p.fn.empty()) {
    // A plain temporal column writes with the field's layout, read once per answer.
    if (const auto* i = std::get_if<int64_t>(&v); i && p.own_layout) {
      return table::FormatTemporal(*i, p.layout);
    }
    return table::Display(f, v);
  }
  int64_t seconds = AsSeconds(v);
  if (p.fn == "TO_DATE" && !p.temporal &&
      (seconds >= 1'000'000'000'000 || seconds <= -1'000'000'000'000)) {
    seconds /= 1000;  // milliseconds; division truncates toward zero
  }
  return table::FormatTemporal(seconds, p.layout);
}

Cell CellValue(const Projection& p, const std::vector<Stored>& vals, std::string text) {
  const Stored& v = vals[p.field];
  if (table::IsNull(v)) return Cell();
  if (p.fn.empty() && !p.masked && !p.temporal) {
    if (auto* b = std::get_if<bool>(&v)) return *b;
    if (auto* i = std::get_if<int64_t>(&v)) return *i;
    if (auto* u = std::get_if<uint64_t>(&v)) return *u;
    if (auto* d = std::get_if<double>(&v)) return *d;
  }
  return Cell(std::move(text));
}

namespace {

// The text made here from the time `from` (not one of the row's values) into `out`, which may
// keep only a view.
template <class Out>
void AddMade(Out& out, std::string_view text, int64_t from) {
  if constexpr (requires { out.AddMade(text, from); }) {
    out.AddMade(text, from);
  } else {
    out.Add(text);
  }
}

// Whether `out` took the text it made last in this column, made from the same time `from`.
template <class Out>
bool AddSameMade(Out& out, int64_t from) {
  if constexpr (requires { out.AddSameMade(from); }) {
    return out.AddSameMade(from);
  } else {
    return false;
  }
}

// A stored value's text, null test and owned form, alike for a row of stored values and a
// row read in place.
const std::string* TextIn(const Stored& v) { return std::get_if<std::string>(&v); }
const std::string_view* TextIn(const table::ValueView& v) {
  return std::get_if<std::string_view>(&v);
}
bool IsNullIn(const Stored& v) { return table::IsNull(v); }
bool IsNullIn(const table::ValueView& v) { return std::holds_alternative<std::monostate>(v); }

// Each projected cell's value alone, into `out` (the packed block, a CellList or a sink's row):
// a stored text or integer as it is, a text built only where the value needs one. `owned()`
// gives the row as stored values, for the cells that go the general road.
template <class Out, class Vals, class Owned>
void AddValues(const catalog::Schema& schema, const std::vector<Projection>& cols,
               const Vals& vals, const Owned& owned, Out& out) {
  for (const Projection& p : cols) {
    const auto& v = vals[size_t(p.field)];
    if (p.fn.empty() && !p.masked) {
      if (const auto* s = TextIn(v)) {
        out.Add(std::string_view(*s));
        continue;
      }
      if (const auto* i = std::get_if<int64_t>(&v); i && !p.temporal) {
        out.Add(*i);
        continue;
      }
      // The other plain scalars as CellValue gives them, without the text it would drop (nor,
      // for a row read in place, the row's stored values).
      if (!p.temporal) {
        if (const auto* b = std::get_if<bool>(&v)) {
          out.Add(Cell(*b));
          continue;
        }
        if (const auto* u = std::get_if<uint64_t>(&v)) {
          out.Add(Cell(*u));
          continue;
        }
        if (const auto* d = std::get_if<double>(&v)) {
          out.Add(Cell(*d));
          continue;
        }
      }
      // A plain temporal column: its text written in place, with no string of its own.
      char text[256];
      if (const auto* i = std::get_if<int64_t>(&v); i && p.rfc3339) {
        if (AddSameMade(out, *i)) continue;
        if (const size_t n = catalog::WriteRFC3339Seconds(*i, text)) {
          AddMade(out, std::string_view(text, n), *i);
          continue;
        }
      }
      if (const auto* i = std::get_if<int64_t>(&v);
          i && p.own_layout && p.layout.MaxText() <= sizeof text) {
        if (AddSameMade(out, *i)) continue;
        AddMade(out, std::string_view(text, p.layout.Write(catalog::Instant{*i, 0, 0}, text)), *i);
        continue;
      }
    }
    if (IsNullIn(v)) {
      out.AddNull();
      continue;
    }
    const std::vector<Stored>& row = owned();
    out.Add(CellValue(p, row, CellText(schema, p, row)));
  }
}

template <class Out>
void AddValues(const catalog::Schema& schema, const std::vector<Projection>& cols,
               const std::vector<Stored>& vals, Out& out) {
  AddValues(schema, cols, vals, [&]() -> const std::vector<Stored>& { return vals; }, out);
}

// A row's cells as separate values, filled as the packed block is.
struct CellList {
  std::vector<Cell>& cells;
  void Add(std::string_view s) { cells.emplace_back(std::string(s)); }
  void Add(int64_t i) { cells.emplace_back(i); }
  void AddNull() { cells.emplace_back(); }
  void Add(Cell c) { cells.push_back(std::move(c)); }
};

// A row's cells as views for a sink: a row's own texts viewed where they lie, texts made here
// kept in one reused string per column.
struct ViewRow {
  std::vector<CellView>& cells;
  std::vector<std::string>& scratch;
  std::vector<std::optional<int64_t>>& made_from;
  void Add(std::string_view s) { cells.emplace_back(s); }
  bool AddSameMade(int64_t from) {
    if (made_from[cells.size()] != from) return false;
    cells.emplace_back(std::string_view(scratch[cells.size()]));
    return true;
  }
  void AddMade(std::string_view s, int64_t from) {
    made_from[cells.size()] = from;
    std::string& keep = scratch[cells.size()];
    keep.assign(s);
    cells.emplace_back(std::string_view(keep));
  }
  void Add(int64_t i) { cells.emplace_back(i); }
  void AddNull() { cells.emplace_back(); }
  void Add(Cell c) {
    if (auto* text = std::get_if<std::string>(&c)) {
      made_from[cells.size()].reset();
      std::string& keep = scratch[cells.size()];
      keep = std::move(*text);
      cells.emplace_back(std::string_view(keep));
      return;
    }
    std::visit(
        [&](auto& v) {
          if constexpr (!std::is_same_v<std::decay_t<decltype(v)>, std::string>) {
            cells.emplace_back(v);
          }
        },
        c);
  }
};

}  // namespace

Answer::Answer(const catalog::Schema& schema, std::vector<Projection> cols, Answers form,
               RowSink* sink)
    : schema_(&schema), cols_(std::move(cols)), form_(form), sink_(sink) {
  r_.Columns.reserve(cols_.size());
  for (Projection& p : cols_) {
    r_.Columns.push_back(p.name);
    const catalog::Field& f = schema.fields[size_t(p.field)];
    if (p.fn.empty() && !p.masked && catalog::IsTemporal(f.type)) {
      p.layout = catalog::FieldLayout(f);
      p.own_layout = true;
      p.rfc3339 = catalog::IsRFC3339Seconds(p.layout);
    }
  }
  r_.Cells.SetWidth(cols_.size());
  if (sink_) {
    row_.reserve(cols_.size());
    scratch_.resize(cols_.size());
    made_from_.resize(cols_.size());
    sink_->Start(r_.Columns);
  }
}

void Answer::Reserve(size_t rows) {
  if (sink_) {
    sink_->Expect(rows);
    return;
  }
  if (form_ == Answers::kPacked) {
    r_.Cells.Reserve(rows);
    return;
  }
  if (form_ != Answers::kValues) r_.Rows.reserve(rows);
  r_.Values.reserve(rows);
}

void Answer::Add(const std::vector<Stored>& vals) {
  if (sink_) {
    row_.clear();
    ViewRow view{row_, scratch_, made_from_};
    AddValues(*schema_, cols_, vals, view);
    sink_->Row(row_);
    ++sunk_;
    return;
  }
  if (form_ == Answers::kPacked) {
    // A cell's value alone, its text (when it is one) copied into the answer's text block.
    AddValues(*schema_, cols_, vals, r_.Cells);
    r_.Cells.EndRow();
    return;
  }
  std::vector<Cell> typed;
  typed.reserve(cols_.size());
  if (form_ == Answers::kValues) {
    // A cell's value alone: a text is built only where the value is one.
    CellList list{typed};
    AddValues(*schema_, cols_, vals, list);
    r_.Values.push_back(std::move(typed));
    return;
  }
  std::vector<std::string> texts;
  texts.reserve(cols_.size());
  for (const Projection& p : cols_) {
    const Stored& v = vals[size_t(p.field)];
    // The common cells without their general road: a text shows as itself, a plain integer
    // as its digits.
    if (p.fn.empty() && !p.masked) {
      if (const auto* s = std::get_if<std::string>(&v)) {
        texts.push_back(*s);
        typed.emplace_back(*s);
        continue;
      }
      if (const auto* i = std::get_if<int64_t>(&v); i && !p.temporal) {
        char buf[24];
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, *i);
        texts.emplace_back(buf, end);
        typed.emplace_back(*i);
        continue;
      }
    }
    std::string text = CellText(*schema_, p, vals);
    typed.push_back(CellValue(p, vals, text));
    texts.push_back(std::move(text));
  }
  r_.Rows.push_back(std::move(texts));
  r_.Values.push_back(std::move(typed));
}

void Answer::Add(std::span<const table::ValueView> vals) {
  // The stored values of the row, made once and only for a cell that needs them.
  bool made = false;
  auto owned = [&]() -> const std::vector<Stored>& {
    if (!made) {
      owned_.clear();
      for (const table::ValueView& v : vals) owned_.push_back(table::Own(v));
      made = true;
    }
    return owned_;
  };
  if (sink_) {
    row_.clear();
    ViewRow view{row_, scratch_, made_from_};
    AddValues(*schema_, cols_, vals, owned, view);
    sink_->Row(row_);
    ++sunk_;
    return;
  }
  if (form_ == Answers::kPacked) {
    AddValues(*schema_, cols_, vals, owned, r_.Cells);
    r_.Cells.EndRow();
    return;
  }
  std::vector<Cell> typed;
  typed.reserve(cols_.size());
  CellList list{typed};
  AddValues(*schema_, cols_, vals, owned, list);
  r_.Values.push_back(std::move(typed));
}

StatementResult Answer::Finish(std::string message) {
  r_.Message = std::move(message);
  r_.RowsAffected =
      sink_ ? sunk_ : int64_t(form_ == Answers::kPacked ? r_.Cells.RowCount() : r_.Values.size());
  return std::move(r_);
}

Outcome<StatementResult> FromQuery::Output(const std::vector<table::Row>& rows,
                                           std::string message) const {
  auto cols = Projections();
  if (!cols) return cols.error();
  Answer a(*schema_, std::move(*cols), answers_, sink_);
  a.Reserve(rows.size());
  for (const table::Row& row : rows) a.Add(row.vals);
  return a.Finish(std::move(message));
}

}  // namespace kovra::query

#include "kovraconn/query.h"

#include <algorithm>
#include <charconv>

#include "connect/sql.h"
#include "kovraconn/result.h"
#include "runtime/array.h"
#include "runtime/func.h"
#include "runtime/heap.h"
#include "runtime/instance.h"
#include "runtime/object.h"
#include "stdlib/args.h"

namespace tavik::kovraconn {

using runtime::Args;
using runtime::Context;
using runtime::Value;
using runtime::ValueKind;

kovra::Param ToParam(const Value& v) {
  connect::Param p = connect::GoValue(v);
  return std::visit([](auto& x) -> kovra::Param { return std::move(x); }, p);
}

std::string QueryState::Script(const std::vector<Step>& extra) const {
  // Sized first: a bulk write's step is megabytes long, and growing the text would copy it.
  size_t size = head.size() + 1;
  for (const auto* list : {&steps, &extra}) {
    for (const Step& s : *list) size += s.name.size() + s.args.size() + 3;
  }
  std::string out;
  out.reserve(size);
  AppendChain(out);
  for (const Step& s : extra) AppendStep(out, s.name, s.args);
  out += ';';
  return out;
}

void QueryState::AppendChain(std::string& out) const {
  out += head;
  for (const Step& s : steps) AppendStep(out, s.name, s.args);
}

void AppendStep(std::string& out, std::string_view name, std::string_view args) {
  out += '.';
  out += name;
  out += '(';
  out += args;
  out += ')';
}

namespace {

enum class Mode { kFlat, kLists, kNested };

// Writes one step's or one write's text; new placeholders continue after `base`.
class Writer {
 public:
  explicit Writer(size_t base) : base_(base) {}

  void Param(const Value& v) {
    params_.push_back(ToParam(v));
    char digits[24];
    digits[0] = '$';
    const auto end = std::to_chars(digits + 1, digits + sizeof digits, base_ + params_.size()).ptr;
    out_.append(digits, end);
  }

  // {'key': value, ...} with every value a placeholder (lists and objects as the mode allows).
  base::Status Object(const Context& ctx, const runtime::Object& obj, std::string_view name,
                      Mode mode) {
    out_ += '{';
    bool first = true;
    for (const auto& [key, value] : obj.Entries()) {
      if (!first) out_ += ", ";
      first = false;
      AppendKovqlString(out_, key);
      out_ += ": ";
      if (const runtime::Array* list = value.AsArray()) {
        if (mode != Mode::kLists) {
          return ctx.Errorf("%s: '%s' alaninin degeri dizi olamaz (liste icin {in: [...]})", name,
                            key);
        }
        out_ += '[';
        for (size_t i = 0; i < list->Items.size(); ++i) {
          if (i > 0) out_ += ", ";
          Param(list->Items[i]);
        }
        out_ += ']';
      } else if (const runtime::Object* inner = value.AsObject();
                 inner && !(inner->Decoded() && mode != Mode::kFlat)) {
        // An object decoded from JSON (a request body, say) is compared as a value: operators
        // come only from objects the program wrote.
        if (mode != Mode::kNested) {
          return ctx.Errorf("%s: '%s' alaninin degeri nesne olamaz", name, key);
        }
        if (auto st = Object(ctx, *inner, name, Mode::kLists); !st) return st;
      } else {
        Param(value);
      }
    }
    out_ += '}';
    return {};
  }

  std::string& text() { return out_; }
  std::vector<kovra::Param>& params() { return params_; }
  // Room for `params` more placeholders: a bulk write knows its count before it writes.
  void Reserve(size_t params) {
    params_.reserve(params_.size() + params);
    out_.reserve(out_.size() + params * 8);
  }

 private:
  size_t base_;
  std::string out_;
  std::vector<kovra::Param> params_;
};

}  // namespace

base::Result<WrittenWhere> WriteWhere(const Context& ctx, const runtime::Object& cond,
                                      size_t base) {
  Writer w(base);
  if (auto st = w.Object(ctx, cond, "kovra.where", Mode::kNested); !st) return st.error();
  return WrittenWhere{std::move(w.text()), std::move(w.params())};
}

namespace {

using State = std::shared_ptr<const QueryState>;
using HandlePtr = std::shared_ptr<Handle>;

State WithStep(const QueryState& q, Step step, std::vector<kovra::Param> more = {}) {
  auto next = std::make_shared<QueryState>(q);
  next->steps.push_back(std::move(step));
  next->params.insert(next->params.end(), more.begin(), more.end());
  return next;
}

base::Result<runtime::Object*> ObjectArg(const Context& ctx, std::string_view name, Args args) {
  if (auto st = stdlib::WantArgs(ctx, name, args, 1, 1); !st) return st.error();
  return stdlib::ArgObject(ctx, name, args, 0);
}

base::Result<Value> Where(const Context& ctx, const HandlePtr& h, const QueryState& q, Args args) {
  auto obj = ObjectArg(ctx, "kovra.where", args);
  if (!obj) return obj.error();
  auto written = WriteWhere(ctx, **obj, q.params.size());
  if (!written) return written.error();
  return NewQuery(h, WithStep(q, {"where", std::move(written->text)}, std::move(written->params)));
}

base::Result<Value> Fields(const Context& ctx, const HandlePtr& h, const QueryState& q, Args args) {
  Args items = args;
  if (args.size() == 1 && args[0].AsArray()) items = Args(args[0].AsArray()->Items);
  if (items.empty()) {
    return ctx.Errorf("kovra.fields en az bir alan bekler: fields('id', 'name') ya da fields('*')");
  }
  std::string text;
  for (const Value& item : items) {
    if (!text.empty()) text += ", ";
    if (item.is(ValueKind::Str)) {
      text += KovqlString(item.text());
    } else if (const runtime::Instance* inst = item.AsInstance()) {
      const std::string* expr =
          inst->ClassName == "kovra_expr" ? inst->Extra<std::string>() : nullptr;
      if (!expr) return ctx.Errorf("kovra.fields alan adi bekler, %s verildi", inst->ClassName);
      text += *expr;
    } else {
      return ctx.Errorf("kovra.fields alan adi (metin) bekler, %s verildi", item.Type().String());
    }
  }
  return NewQuery(h, WithStep(q, {"fields", std::move(text)}));
}

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

base::Result<Value> Order(const Context& ctx, const HandlePtr& h, const QueryState& q, Args args) {
  auto obj = ObjectArg(ctx, "kovra.order", args);
  if (!obj) return obj.error();
  std::string text = "{";
  bool first = true;
  for (const auto& [key, value] : (*obj)->Entries()) {
    const bool is_text = value.is(ValueKind::Str) || value.is(ValueKind::Raw);
    const std::string dir = Lower(is_text ? value.text() : std::string_view());
    if (dir != "asc" && dir != "desc") {
      return ctx.Errorf("kovra.order: '%s' icin yon 'asc' ya da 'desc' olmalidir", key);
    }
    if (!first) text += ", ";
    first = false;
    text += KovqlString(key) + ": " + KovqlString(dir);
  }
  text += '}';
  return NewQuery(h, WithStep(q, {"order", std::move(text)}));
}

base::Result<Value> Count(const Context& ctx, const HandlePtr& h, const QueryState& q,
                          std::string_view word, Args args) {
  const std::string name = "kovra." + std::string(word);
  if (auto st = stdlib::WantArgs(ctx, name, args, 1, 1); !st) return st.error();
  auto n = stdlib::ArgInt(ctx, name, args, 0);
  if (!n) return n.error();
  if (*n < 0) return ctx.Errorf("kovra.%s negatif olamaz", word);
  return NewQuery(h, WithStep(q, {std::string(word), std::to_string(*n)}));
}

// Runs the chain with the extra steps and hands back its first result.
base::Result<kovra::StatementResult> Send(const Context& ctx, Handle& h, const QueryState& q,
                                          const std::vector<Step>& extra,
                                          const std::vector<kovra::Param>& more = {},
                                          kovra::Answers answers = kovra::Answers::kPacked) {
  std::vector<kovra::Param> params = q.params;
  params.insert(params.end(), more.begin(), more.end());
  auto results = h.Run(ctx, q.Script(extra), params, answers);
  if (!results) return results.error();
  if (results->empty()) return kovra::StatementResult{};
  return std::move(results->front());
}

// A read's first result and its row objects, made as the rows arrive.
struct Read {
  kovra::StatementResult result;
  std::vector<Value> rows;
};

base::Result<Read> ReadRows(const Context& ctx, Handle& h, const QueryState& q,
                            const std::vector<Step>& extra) {
  RowCollector collector;
  auto results = h.Run(ctx, q.Script(extra), q.params, collector);
  if (!results) return results.error();
  Read out;
  if (!results->empty()) out.result = std::move(results->front());
  out.rows = collector.Take(out.result);
  return out;
}

const std::vector<Step> kGet = {{"get", ""}};
const std::vector<Step> kFirst = {{"limit", "1"}, {"get", ""}};

base::Result<Value> Write(const Context& ctx, Handle& h, const QueryState& q, std::string_view word,
                          Args args) {
  const std::string name = "kovra." + std::string(word);
  // The statement is written as one text, the chain first, then the write's step and .get():
  // a bulk write's step is megabytes long, and a step text pasted into a statement afterwards
  // would be copied again.
  Writer w(q.params.size());
  q.AppendChain(w.text());
  w.text() += '.';
  w.text() += word;
  w.text() += '(';
  if (word == "delete") {
    if (auto st = stdlib::WantArgs(ctx, name, args, 0, 0); !st) return st.error();
  } else if (word == "insert_many") {
    if (auto st = stdlib::WantArgs(ctx, name, args, 1, 1); !st) return st.error();
    const runtime::Array* list = args[0].AsArray();
    if (!list || list->Items.empty()) {
      return ctx.Errorf("kovra.insert_many bos olmayan bir nesne dizisi bekler");
    }
    for (size_t i = 0; i < list->Items.size(); ++i) {
      if (!list->Items[i].AsObject()) {
        return ctx.Errorf("kovra.insert_many: %d. oge nesne olmalidir, %s verildi",
                          static_cast<int64_t>(i + 1), list->Items[i].Type().String());
      }
    }
    size_t values = 0;
    for (const Value& item : list->Items) values += item.AsObject()->Entries().size();
    w.Reserve(values);
    w.text() += '[';
    for (size_t i = 0; i < list->Items.size(); ++i) {
      if (i > 0) w.text() += ", ";
      if (auto st = w.Object(ctx, *list->Items[i].AsObject(), name, Mode::kFlat); !st) {
        return st.error();
      }
    }
    w.text() += ']';
  } else {
    auto obj = ObjectArg(ctx, name, args);
    if (!obj) return obj.error();
    if (auto st = w.Object(ctx, **obj, name, Mode::kFlat); !st) return st.error();
  }
  w.text() += ").get();";
  // The chain's own parameters, then the write's, moved rather than copied (a bulk insert has
  // hundreds of thousands).
  std::vector<kovra::Param> params;
  if (q.params.empty()) {
    params = std::move(w.params());
  } else {
    params.reserve(q.params.size() + w.params().size());
    params.insert(params.end(), q.params.begin(), q.params.end());
    params.insert(params.end(), std::make_move_iterator(w.params().begin()),
                  std::make_move_iterator(w.params().end()));
  }
  // The written rows are packed, and made row objects, only when the script reads them.
  auto results = h.Run(ctx, w.text(), params, kovra::Answers::kLater);
  if (!results) return results.error();
  if (results->empty()) return NewResult(word == "insert_one", kovra::StatementResult{});
  return NewResult(word == "insert_one", std::move(results->front()));
}

}  // namespace

namespace {

// What every method of one builder object reads: its handle and its state, attached to the
// object itself.
struct Bound {
  HandlePtr handle;
  State state;
};
using Method = base::Result<Value> (*)(const Context&, const HandlePtr&, const QueryState&, Args);

// A builder method's body: the receiver's attachment gives the handle and the state.
template <Method M>
base::Result<Value> OnBuilder(const Context& ctx, const Value& self, Args args) {
  const runtime::Instance* inst = self.AsInstance();
  const Bound* b = inst ? inst->Extra<Bound>() : nullptr;
  if (!b) return ctx.Errorf("kovra: sorgu nesnesi olmadan cagrildi");
  return M(ctx, b->handle, *b->state, args);
}

template <const char* W>
base::Result<Value> CountStep(const Context& ctx, const HandlePtr& h, const QueryState& q, Args a) {
  return Count(ctx, h, q, W, a);
}
template <const char* W>
base::Result<Value> WriteStep(const Context& ctx, const HandlePtr& h, const QueryState& q, Args a) {
  return Write(ctx, *h, q, W, a);
}
constexpr char kLimit[] = "limit", kOffset[] = "offset", kInsertOne[] = "insert_one",
               kInsertMany[] = "insert_many", kUpdate[] = "update", kDelete[] = "delete";

base::Result<Value> All(const Context&, const HandlePtr& h, const QueryState& q, Args) {
  return NewQuery(h, WithStep(q, {"all", ""}));
}
base::Result<Value> Get(const Context& ctx, const HandlePtr& h, const QueryState& q, Args) {
  auto r = ReadRows(ctx, *h, q, kGet);
  if (!r) return r.error();
  return NewResult(false, r->result, std::move(r->rows));
}
base::Result<Value> FetchOne(const Context& ctx, const HandlePtr& h, const QueryState& q, Args) {
  auto r = ReadRows(ctx, *h, q, kFirst);
  if (!r) return r.error();
  return NewResult(true, r->result, std::move(r->rows));
}
base::Result<Value> ToArray(const Context& ctx, const HandlePtr& h, const QueryState& q, Args a) {
  if (auto st = stdlib::WantArgs(ctx, "kovra.to_array", a, 0, 1); !st) return st.error();
  auto r = ReadRows(ctx, *h, q, kGet);
  if (!r) return r.error();
  // The rows go into the new list as they are, without a copy of each reference.
  if (a.empty()) return Value(runtime::NewArray(std::move(r->rows)));
  return RowsToArray(ctx, "kovra.to_array", r->rows, a);
}
base::Result<Value> ToJSON(const Context& ctx, const HandlePtr& h, const QueryState& q, Args) {
  auto r = ReadRows(ctx, *h, q, kGet);
  if (!r) return r.error();
  return JSONText(ctx, Value(runtime::NewArray(std::move(r->rows))));
}
base::Result<Value> ToObject(const Context& ctx, const HandlePtr& h, const QueryState& q, Args) {
  auto r = ReadRows(ctx, *h, q, kFirst);
  if (!r) return r.error();
  return r->rows.empty() ? Value::Null() : r->rows.front();
}
base::Result<Value> CountRows(const Context& ctx, const HandlePtr& h, const QueryState& q, Args) {
  // Only the number is wanted: an embedded database answers without building the rows.
  auto r = Send(ctx, *h, q, kGet, {}, kovra::Answers::kCounts);
  if (!r) return r.error();
  const int64_t n = r->Rows.empty() ? r->RowsAffected : static_cast<int64_t>(r->Rows.size());
  return runtime::NewInt(n);
}

}  // namespace

namespace {

// The builder's methods, in the order of their names (a table filled in order stays sorted). A
// chain makes a builder per step, and a script calls one or two methods of each: the methods
// wait unbound in each builder (a call runs the body on the receiver without making a value),
// and only one read as a value is made.
constexpr runtime::MethodTable::LazyBound kBuilderMethods[] = {
    {"all", {"kovra.all"}, OnBuilder<All>},
    {"count", {"kovra.count"}, OnBuilder<CountRows>},
    {"delete", {"kovra.delete"}, OnBuilder<WriteStep<kDelete>>},
    {"fetch_all", {"kovra.fetch_all"}, OnBuilder<Get>},
    {"fetch_one", {"kovra.fetch_one"}, OnBuilder<FetchOne>},
    {"fields", {"kovra.fields"}, OnBuilder<Fields>},
    {"get", {"kovra.get"}, OnBuilder<Get>},
    {"insert_many", {"kovra.insert_many"}, OnBuilder<WriteStep<kInsertMany>>},
    {"insert_one", {"kovra.insert_one"}, OnBuilder<WriteStep<kInsertOne>>},
    {"limit", {"kovra.limit"}, OnBuilder<CountStep<kLimit>>},
    {"offset", {"kovra.offset"}, OnBuilder<CountStep<kOffset>>},
    {"order", {"kovra.order"}, OnBuilder<Order>},
    {"to_array", {"kovra.to_array"}, OnBuilder<ToArray>},
    {"to_json", {"kovra.to_json"}, OnBuilder<ToJSON>},
    {"to_object", {"kovra.to_object"}, OnBuilder<ToObject>},
    {"update", {"kovra.update"}, OnBuilder<WriteStep<kUpdate>>},
    {"where", {"kovra.where"}, OnBuilder<Where>},
};

}  // namespace

Value NewQuery(HandlePtr handle, State state) {
  auto inst = runtime::NewInstance("kovra_query");
  inst->SetExtra(std::make_shared<Bound>(Bound{std::move(handle), std::move(state)}));
  // Built once per process: a chain's builders cost no method table of their own.
  static const runtime::MethodTable::Shared kShared(
      [](runtime::MethodTable& m) { m.SetLazyAll(kBuilderMethods); });
  inst->Methods.Share(kShared);
  return Value(inst);
}

}  // namespace tavik::kovraconn

#include "stdlib/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <utility>
#include <vector>

#include "base/floattext.h"
#include "base/jsonstring.h"
#include "base/utf8.h"
#include "runtime/array.h"
#include "runtime/error.h"
#include "runtime/instance.h"
#include "runtime/object.h"
#include "stdlib/args.h"
#include "stdlib/json_reader.h"

namespace tavik::stdlib {

namespace {

using runtime::Value;
using runtime::ValueKind;

base::Status EncodeObject(const token::Position& pos, std::string& out,
                          const runtime::Object& object, int depth) {
  out.push_back('{');
  bool first = true;
  for (const auto& [key, value] : object.Entries()) {
    if (!first) out.push_back(',');
    first = false;
    base::AppendJSONString(out, key);
    out.push_back(':');
    if (auto st = EncodeJSON(pos, out, value, depth + 1); !st) return st;
  }
  out.push_back('}');
  return {};
}

base::Status EncodeFloat(const token::Position& pos, std::string& out, const Value& v) {
  const double d = v.float_value();
  // NaN and the infinities have no JSON form; text written for them would not read back.
  if (!std::isfinite(d)) {
    return runtime::Errorf(pos, "json.encode %s sayisini yazamaz", base::FloatText(d));
  }
  base::AppendFloatText(out, d, v.sub_kind() == types::Kind::Float32);
  return {};
}

}  // namespace

base::Status EncodeJSON(const token::Position& pos, std::string& out, const Value& v, int depth) {
  if (depth > kJSONEncodeMaxDepth) {
    return runtime::Errorf(pos, "json.encode: yapi cok derin (%d); kendini iceriyor olabilir",
                           kJSONEncodeMaxDepth);
  }
  switch (v.kind()) {
    case ValueKind::Absent:
    case ValueKind::Null:
      out += "null";
      return {};
    case ValueKind::Bool:
      out += v.bool_value() ? "true" : "false";
      return {};
    case ValueKind::Check: {
      const auto c = v.check_value();
      out += !c ? "null" : (*c ? "true" : "false");
      return {};
    }
    case ValueKind::Int: {
      char buf[24];
      const auto r = std::to_chars(buf, buf + sizeof buf, v.int_value());
      out.append(buf, r.ptr);
      return {};
    }
    case ValueKind::Float:
      return EncodeFloat(pos, out, v);
    case ValueKind::Str:
    case ValueKind::Raw:
      base::AppendJSONString(out, v.text());
      return {};
    case ValueKind::Array: {
      out.push_back('[');
      bool first = true;
      for (const Value& item : v.AsArray()->Items) {
        if (!first) out.push_back(',');
        first = false;
        if (auto st = EncodeJSON(pos, out, item, depth + 1); !st) return st;
      }
      out.push_back(']');
      return {};
    }
    case ValueKind::Object:
      return EncodeObject(pos, out, *v.AsObject(), depth);
    case ValueKind::Instance:
      return EncodeJSON(pos, out, Value(v.AsInstance()->Fields), depth + 1);
    default:
      return runtime::Errorf(pos, "json.encode %s tipini yazamaz", v.Type().String());
  }
}

base::Status EncodeJSON(const runtime::Context& ctx, std::string& out, const Value& v) {
  return EncodeJSON(ctx.Pos(), out, v);
}

namespace {

bool IsDecimalInteger(std::string_view s) {
  if (!s.empty() && s.front() == '-') s.remove_prefix(1);
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A JSON number by its exact text: an integer of the narrowest kind when it is one within the
// 64-bit range, else a float64, else (past the float range) the text itself.
Value NumberValue(std::string_view text) {
  const char* end = text.data() + text.size();
  if (IsDecimalInteger(text)) {
    int64_t i = 0;
    const auto r = std::from_chars(text.data(), end, i);
    if (r.ec == std::errc() && r.ptr == end) return runtime::NewInt(i);
  }
  double d = 0;
  const auto r = std::from_chars(text.data(), end, d);
  if (r.ec == std::errc()) return Value::Float(d);
  // Out of range: an underflow reads as (signed) zero or a subnormal, an overflow keeps its text.
  const std::string copy(text);
  d = std::strtod(copy.c_str(), nullptr);
  if (std::isinf(d)) return runtime::NewStr(text);
  return Value::Float(d);
}

// Builds values from the reader's parts. Objects collect their entries and are filled in
// ascending key order when they end. Frames are kept between values so their storage is reused.
class ValueSink final : public JSONSink {
 public:
  explicit ValueSink(size_t max_values = SIZE_MAX) : max_values_(max_values) {}
  Value Take() { return std::move(result_); }
  bool Full() const override { return values_ > max_values_ || OverBudget(); }
  // Whether the values made so far, with those waiting for their container, pass the
  // thread's memory budget.
  bool OverBudget() const {
    return runtime::MemoryOver() || !runtime::MemoryFits(waiting_ * 2 * sizeof(Value));
  }

  void Null() override { Put(Value::Null()); }
  void Bool(bool b) override { Put(Value::Bool(b)); }
  void String(std::string_view s) override { Put(runtime::NewStr(s)); }
  void Number(std::string_view text) override { Put(NumberValue(text)); }
  void BeginArray() override { Open(); }
  void EndArray() override {
    Frame& f = frames_[--depth_];
    waiting_ -= f.items.size();
    std::vector<Value> items(std::make_move_iterator(f.items.begin()),
                             std::make_move_iterator(f.items.end()));
    Put(Value(runtime::NewArray(std::move(items))));
  }
  void BeginObject() override { Open(); }
  void Key(std::string_view key) override { frames_[depth_ - 1].keys.emplace_back(key); }
  void EndObject() override {
    Frame& f = frames_[--depth_];
    waiting_ -= f.items.size();
    Put(BuildObject(f));
  }

 private:
  struct Frame {
    std::vector<Value> items;       // array items, or object values
    std::vector<std::string> keys;  // object keys, one per value
  };

  void Open() {
    if (depth_ == frames_.size()) frames_.emplace_back();
    frames_[depth_].items.clear();
    frames_[depth_].keys.clear();
    ++depth_;
  }

  Value BuildObject(Frame& f) {
    order_.resize(f.keys.size());
    for (size_t i = 0; i < order_.size(); ++i) order_[i] = i;
    const auto by_key = [&](size_t a, size_t b) { return f.keys[a] < f.keys[b]; };
    if (order_.size() <= 16) {
      // Insertion sort: stable, and without the buffer that stable_sort allocates.
      for (size_t i = 1; i < order_.size(); ++i) {
        for (size_t j = i; j > 0 && by_key(order_[j], order_[j - 1]); --j) {
          std::swap(order_[j], order_[j - 1]);
        }
      }
    } else {
      std::stable_sort(order_.begin(), order_.end(), by_key);
    }
    auto object = runtime::NewObject();
    object->MarkDecoded();
    object->Reserve(order_.size());
    for (size_t n = 0; n < order_.size(); ++n) {
      const size_t i = order_[n];
      // Of a key written twice, the later value wins.
      if (n + 1 < order_.size() && f.keys[order_[n + 1]] == f.keys[i]) continue;
      object->Set(f.keys[i], std::move(f.items[i]));
    }
    return Value(std::move(object));
  }

  void Put(Value v) {
    ++values_;
    if (depth_ == 0) {
      result_ = std::move(v);
    } else {
      frames_[depth_ - 1].items.push_back(std::move(v));
      ++waiting_;
    }
  }

  std::vector<Frame> frames_;
  size_t depth_ = 0;
  std::vector<size_t> order_;
  Value result_;
  size_t values_ = 0;  // made so far, containers included
  size_t waiting_ = 0;  // in frames, waiting for their container to end
  size_t max_values_;
};

}  // namespace

base::Result<Value> DecodeJSON(std::string_view text) {
  ValueSink sink;
  if (auto n = ReadJSON(text, sink); !n) return n.error();
  return sink.Take();
}

Value ParseJSON(std::string_view media_type, std::string_view body, size_t max_values) {
  if (media_type != "application/json" || base::TrimSpace(body).empty()) return Value::Null();
  ValueSink sink(max_values);
  if (auto n = ReadJSON(body, sink); !n) return Value::Null();
  return sink.Take();
}

namespace {

base::Result<Value> Encode(const Context& ctx, Args args) {
  if (auto st = WantArgs(ctx, "json.encode", args, 1, 1); !st) return st.error();
  std::string out;
  if (auto st = EncodeJSON(ctx, out, args[0]); !st) return st.error();
  return Value::Raw(std::move(out));
}

base::Result<Value> Decode(const Context& ctx, Args args) {
  if (auto st = WantArgs(ctx, "json.decode", args, 1, 1); !st) return st.error();
  auto text = ArgText(ctx, "json.decode", args, 0);
  if (!text) return text.error();
  ValueSink sink;
  if (auto n = ReadJSON(*text, sink); !n) {
    if (sink.OverBudget()) return runtime::MemoryBudgetError(ctx.Pos());
    return ctx.Errorf("gecersiz JSON: %v", n.error());
  }
  return sink.Take();
}

}  // namespace

runtime::Ref<runtime::Module> JSONModule() {
  auto m = runtime::NewModule("json");
  m->Members["encode"] = Value(runtime::NewNative("json.encode", Encode));
  m->Members["decode"] = Value(runtime::NewNative("json.decode", Decode));
  return m;
}

}  // namespace tavik::stdlib

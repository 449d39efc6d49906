#include "stdlib/math.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "stdlib/args.h"

namespace tavik::stdlib {

namespace {

using runtime::Value;
using runtime::ValueKind;

// An integral double as an Int of the narrowest kind; NaN, the infinities and values outside
// the signed 64-bit range have no such Int and fail.
base::Result<Value> IntegerResult(const Context& ctx, std::string_view name, double r) {
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (!(r >= -kLimit && r < kLimit)) {
    return ctx.Errorf("%s: %v tamsayiya cevrilemez", name, r);
  }
  return runtime::NewInt(static_cast<int64_t>(r));
}

base::Result<Value> Round(const Context& ctx, Args args) {
  constexpr std::string_view kName = "math.round";
  if (auto st = WantArgs(ctx, kName, args, 1, 2); !st) return st.error();
  auto x = ArgFloat(ctx, kName, args, 0);
  if (!x) return x.error();
  if (args.size() == 1) return IntegerResult(ctx, kName, std::round(*x));
  auto digits = ArgInt(ctx, kName, args, 1);
  if (!digits) return digits.error();
  if (*digits < 0 || *digits > 15) {
    return ctx.Errorf("math.round: hane 0-15 arasinda olmalidir, %d verildi", *digits);
  }
  double p = 1;
  for (int64_t i = 0; i < *digits; ++i) p *= 10;  // exact: powers of ten up to 1e22 are
  return Value::Float(std::round(*x * p) / p);
}

// The shared body of floor and ceil.
base::Result<Value> MathTek(const Context& ctx, Args args, std::string_view name,
                            double (*rounding)(double)) {
  if (auto st = WantArgs(ctx, name, args, 1, 1); !st) return st.error();
  auto x = ArgFloat(ctx, name, args, 0);
  if (!x) return x.error();
  return IntegerResult(ctx, name, rounding(*x));
}

base::Result<Value> Floor(const Context& ctx, Args args) {
  return MathTek(ctx, args, "math.floor", [](double x) { return std::floor(x); });
}

base::Result<Value> Ceil(const Context& ctx, Args args) {
  return MathTek(ctx, args, "math.ceil", [](double x) { return std::ceil(x); });
}

base::Result<Value> Abs(const Context& ctx, Args args) {
  if (auto st = WantArgs(ctx, "math.abs", args, 1, 1); !st) return st.error();
  if (args[0].is(ValueKind::Int)) {
    const int64_t v = args[0].int_value();
    if (v >= 0) return args[0];
    // No integer kind holds the negation of the smallest int64.
    if (v == std::numeric_limits<int64_t>::min()) return Value::Float(9223372036854775808.0);
    return runtime::NewInt(-v);
  }
  auto x = ArgFloat(ctx, "math.abs", args, 0);
  if (!x) return x.error();
  return Value::Float(std::fabs(*x));
}

// The shared body of min and max: the leftmost extreme; the argument itself when every one is
// an integer, else a float64.
base::Result<Value> MathUc(const Context& ctx, Args args, std::string_view name, bool want_max) {
  if (auto st = WantArgs(ctx, name, args, 2, 32); !st) return st.error();
  size_t chosen = 0;
  double best = 0;
  bool all_int = true;
  for (size_t i = 0; i < args.size(); ++i) {
    auto x = ArgFloat(ctx, name, args, i);
    if (!x) return x.error();
    all_int = all_int && args[i].is(ValueKind::Int);
    if (i == 0 || (want_max ? *x > best : *x < best)) {
      chosen = i;
      best = *x;
    }
  }
  if (all_int) return args[chosen];
  return Value::Float(best);
}

base::Result<Value> Min(const Context& ctx, Args args) {
  return MathUc(ctx, args, "math.min", false);
}
base::Result<Value> Max(const Context& ctx, Args args) {
  return MathUc(ctx, args, "math.max", true);
}

}  // namespace

runtime::Ref<runtime::Module> MathModule() {
  auto m = runtime::NewModule("math");
  m->Members["round"] = Value(runtime::NewNative("math.round", Round));
  m->Members["floor"] = Value(runtime::NewNative("math.floor", Floor));
  m->Members["ceil"] = Value(runtime::NewNative("math.ceil", Ceil));
  m->Members["abs"] = Value(runtime::NewNative("math.abs", Abs));
  m->Members["min"] = Value(runtime::NewNative("math.min", Min));
  m->Members["max"] = Value(runtime::NewNative("math.max", Max));
  return m;
}

}  // namespace tavik::stdlib

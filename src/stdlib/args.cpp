/*
 * Turns the arguments and options of a script call into C++ values or into script errors. The
 * argument readers first fetch the value by index, which settles the missing case, and then test
 * its kind, with one helper wording every mismatch. The option readers take an object that has
 * already been accepted and look values up by key. Indexes count from zero in the code and from
 * one in the messages.
 */
#include "stdlib/args.h"

#include <vector>

#include "base/utf8.h"
#include "runtime/array.h"
#include "stdlib/option_keys.h"

namespace tavik::stdlib {

namespace {

using runtime::Value;
using runtime::ValueKind;

// The argument at `i`, or the missing-argument error.
base::Result<const Value*> At(const Context& ctx, std::string_view name, Args args, size_t i) {
  if (i >= args.size()) return ctx.Errorf("%s icin %d. parametre eksik", name, i + 1);
  // Points into the arguments, so it is valid only as long as they are.
  return &args[i];
}

base::Error WrongKind(const Context& ctx, std::string_view name, size_t i, std::string_view what,
                      const Value& v) {
  return ctx.Errorf("%s icin %d. parametre %s olmalidir, %s verildi", name, i + 1, what,
                    v.Type().String());
}

}  // namespace

// Does not check the count again; it only words a refusal by WantArgs. The equal bounds come
// first, then the open upper end, so the range form is left for two different limits.
base::Error ArgCountFault(const Context& ctx, std::string_view name, size_t count, int min,
                          int max) {
  const auto n = static_cast<int64_t>(count);
  if (min == max) return ctx.Errorf("%s %d parametre bekler, %d verildi", name, min, n);
  if (max < 0) return ctx.Errorf("%s en az %d parametre bekler, %d verildi", name, min, n);
  return ctx.Errorf("%s %d-%d arasi parametre bekler, %d verildi", name, min, max, n);
}

// ArgText comes here for a missing argument and for a wrong kind alike, and At tells the two
// apart.
base::Error ArgTextFault(const Context& ctx, std::string_view name, Args args, size_t i) {
  auto v = At(ctx, name, args, i);
  if (!v) return v.error();
  return WrongKind(ctx, name, i, "metin", **v);
}

base::Result<int64_t> ArgInt(const Context& ctx, std::string_view name, Args args, size_t i) {
  auto v = At(ctx, name, args, i);
  if (!v) return v.error();
  if (!(*v)->is(ValueKind::Int)) return WrongKind(ctx, name, i, "tamsayi", **v);
  return (*v)->int_value();
}

base::Result<runtime::Object*> ArgObject(const Context& ctx, std::string_view name, Args args,
                                         size_t i) {
  auto v = At(ctx, name, args, i);
  if (!v) return v.error();
  if (runtime::Object* o = (*v)->AsObject()) return o;
  return WrongKind(ctx, name, i, "nesne", **v);
}

base::Result<double> ArgFloat(const Context& ctx, std::string_view name, Args args, size_t i) {
  auto v = At(ctx, name, args, i);
  if (!v) return v.error();
  // Integers beyond 2^53 in magnitude may be rounded, as a double cannot hold them all.
  if ((*v)->is(ValueKind::Int)) return static_cast<double>((*v)->int_value());
  if ((*v)->is(ValueKind::Float)) return (*v)->float_value();
  return WrongKind(ctx, name, i, "sayi", **v);
}

base::Status CheckKeys(const Context& ctx, std::string_view name, const runtime::Object& options,
                       std::span<const std::string_view> accepted) {
  std::vector<std::string_view> keys;
  keys.reserve(options.Len());
  // The list holds views of the key texts, so the object must not change until the check below is
  // done.
  for (const auto& entry : options.Entries()) keys.push_back(entry.first);
  if (auto fault = OptionKeysFault(name, keys, accepted)) {
    // The message goes in as an argument, not as the format, so a percent sign in a script's key
    // is printed as it is.
    return ctx.Errorf("%s", *fault);
  }
  return {};
}

base::Result<runtime::Object*> OptionsArg(const Context& ctx, std::string_view name, Args args,
                                          std::span<const std::string_view> accepted) {
  // The count is checked before the kind and the kind before the keys; the first failure is the
  // one reported.
  if (auto st = WantArgs(ctx, name, args, 1, 1); !st.ok()) return st.error();
  auto o = ArgObject(ctx, name, args, 0);
  if (!o.ok()) return o.error();
  if (auto st = CheckKeys(ctx, name, **o, accepted); !st.ok()) return st.error();
  return *o;
}

base::Result<std::string_view> RequiredText(const Context& ctx, std::string_view name,
                                            const runtime::Object& options, std::string_view key) {
  const Value* v = options.Get(key);
  if (v == nullptr || !(v->is(ValueKind::Str) || v->is(ValueKind::Raw)) ||
      base::TrimSpace(v->text()).empty()) {
    return ctx.Errorf("%s: %s gereklidir", name, key);
  }
  // Trimming served only the blank test: " a " is accepted and returned with its blanks.
  return v->text();
}

base::Result<std::vector<std::string>> StringList(const Context& ctx,
                                                  const runtime::Object& options,
                                                  std::string_view key) {
  std::vector<std::string> out;
  const runtime::Value* v = options.Get(key);
  // Callers cannot tell a missing option from an empty array.
  if (v == nullptr || v->is(runtime::ValueKind::Null)) return out;
  const runtime::Array* list = v->AsArray();
  if (list == nullptr) {
    return ctx.Errorf("%s bir dizi olmalidir, %s verildi", key, v->Type().String());
  }
  for (const runtime::Value& item : list->Items) {
    if (!item.is(runtime::ValueKind::Str) && !item.is(runtime::ValueKind::Raw)) {
      return ctx.Errorf("%s yalnizca metin icerebilir", key);
    }
    // Copied, so the list may outlive the options object.
    out.emplace_back(item.text());
  }
  return out;
}

}  // namespace tavik::stdlib

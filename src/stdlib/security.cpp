/*
 * Backs the script module `security` with native functions that check their arguments, do plain
 * text or map work, and pass errors back as results. Setting headers takes two steps:
 * BuildSecurityHeaders merges the options into a sorted map without touching any response, then
 * Headers hands each pair to the `header` method of the current response. The other functions
 * depend only on their arguments. SecurityModule ties the functions to their script names.
 */
#include "stdlib/security.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "runtime/array.h"
#include "runtime/instance.h"
#include "stdlib/args.h"
#include "stdlib/sanitizer.h"

namespace tavik::stdlib {

namespace {

using runtime::Value;
using runtime::ValueKind;

// A non-empty text option, or nothing.
const Value* NonEmptyText(const runtime::Object& options, std::string_view key) {
  const Value* v = options.Get(key);
  // A null result makes the caller keep its default, so a value of the wrong kind or an empty text
  // is ignored without an error.
  if (v && (v->is(ValueKind::Str) || v->is(ValueKind::Raw)) && !v->text().empty()) return v;
  return nullptr;
}

base::Result<Value> Headers(const Context& ctx, Args args) {
  constexpr std::string_view kName = "security.headers";
  if (auto st = WantArgs(ctx, kName, args, 0, 1); !st) return st.error();
  const runtime::Object* options = nullptr;
  if (!args.empty()) {
    auto o = ArgObject(ctx, kName, args, 0);
    if (!o) return o.error();
    options = *o;
  }
  // The options are checked before the request is looked at, so an unknown key is an error even
  // when there is no response to set headers on.
  auto headers = BuildSecurityHeaders(ctx, options);
  if (!headers) return headers.error();

  const runtime::Instance* request = ctx.Request().AsInstance();
  if (!request) return Value::Null();
  const Value* response = request->Fields->Get("response");
  const runtime::Instance* res = response ? response->AsInstance() : nullptr;
  // The class name is compared before `header` is looked up, so a method of that name on some
  // other class is not called.
  if (!res || res->ClassName != "http_response") return Value::Null();
  const auto method = res->Methods.find("header");
  if (method == res->Methods.end()) return Value::Null();
  for (const auto& [name, value] : *headers) {
    const std::array<Value, 2> call_args = {runtime::NewStr(name), runtime::NewStr(value)};
    // The first failing call ends the loop; headers set before it are not taken back.
    if (auto r = ctx.Call(method->second, call_args); !r) return r.error();
  }
  return Value::Null();
}

base::Result<Value> Sanitize(const Context& ctx, Args args) {
  constexpr std::string_view kName = "security.sanitize_html";
  if (auto st = WantArgs(ctx, kName, args, 1, 1); !st) return st.error();
  auto html = ArgText(ctx, kName, args, 0);
  if (!html) return html.error();
  // The result is a Raw value, while the other text functions here return Str.
  return Value::Raw(SanitizeHTML(*html));
}

base::Result<Value> Identifier(const Context& ctx, Args args) {
  constexpr std::string_view kName = "security.identifier";
  if (auto st = WantArgs(ctx, kName, args, 2, 2); !st) return st.error();
  auto name = ArgText(ctx, kName, args, 0);
  if (!name) return name.error();
  const runtime::Array* allowed = args[1].AsArray();
  if (!allowed) {
    return ctx.Errorf(
        "security.identifier ikinci arguman olarak izin verilen adlarin dizisini bekler, %s "
        "verildi",
        args[1].Type().String());
  }
  // This check must come before the fallback below, which reads the first item of the list.
  if (allowed->Items.empty()) return ctx.Errorf("security.identifier: izin listesi bos olamaz");
  auto is_text = [](const Value& v) { return v.is(ValueKind::Str) || v.is(ValueKind::Raw); };
  for (const Value& item : allowed->Items) {
    // The match is exact: "Name" does not match "name". Items that are not text are skipped.
    if (is_text(item) && item.text() == *name) return runtime::NewStr(item.text());
  }
  // An unlisted name never reaches the query: the first allowed name stands in for it.
  const Value& first = allowed->Items.front();
  // When the first item is not text the result is an empty string: asking for "x" with [1, "y"]
  // gives "", not "y".
  return runtime::NewStr(is_text(first) ? first.text() : std::string_view());
}

base::Result<Value> EscapeLikeFn(const Context& ctx, Args args) {
  constexpr std::string_view kName = "security.escape_like";
  if (auto st = WantArgs(ctx, kName, args, 1, 1); !st) return st.error();
  auto text = ArgText(ctx, kName, args, 0);
  if (!text) return text.error();
  return runtime::NewStr(EscapeLike(*text));
}

}  // namespace

base::Result<std::map<std::string, std::string>> BuildSecurityHeaders(
    const runtime::Context& ctx, const runtime::Object* options) {
  std::map<std::string, std::string> h = {
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "DENY"},
      {"Referrer-Policy", "strict-origin-when-cross-origin"},
  };
  if (!options) return h;
  static constexpr std::array<std::string_view, 5> kKeys = {"content_security_policy",
                                                            "frame_options", "referrer_policy",
                                                            "permissions_policy", "hsts_days"};
  // An unknown key fails the whole call, so no caller sees a map built from half-understood
  // options.
  if (auto st = CheckKeys(ctx, "security.headers", *options, kKeys); !st) return st.error();
  if (const Value* v = NonEmptyText(*options, "content_security_policy")) {
    h["Content-Security-Policy"] = std::string(v->text());
  }
  if (const Value* v = NonEmptyText(*options, "frame_options")) {
    // Options can replace a default but not remove it, since an empty text leaves the entry as it
    // is.
    h["X-Frame-Options"] = std::string(v->text());
  }
  if (const Value* v = NonEmptyText(*options, "referrer_policy")) {
    h["Referrer-Policy"] = std::string(v->text());
  }
  if (const Value* v = NonEmptyText(*options, "permissions_policy")) {
    h["Permissions-Policy"] = std::string(v->text());
  }
  if (const Value* v = options->Get("hsts_days"); v && v->is(ValueKind::Int)) {
    const int64_t days = v->int_value();
    // Beyond this the seconds would not fit; no browser keeps a policy that long anyway.
    constexpr int64_t kMaxDays = INT64_MAX / 86400;
    if (days > 0) {
      // The cap is applied before multiplying, as the product could overflow otherwise. 365 days
      // give 31536000 seconds.
      h["Strict-Transport-Security"] =
          "max-age=" + std::to_string(std::min(days, kMaxDays) * 86400) + "; includeSubDomains";
    }
  }
  return h;
}

std::string EscapeLike(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // The backslash is escaped too, so one already in the text stays a literal character in the
    // pattern. Escaping in a single pass keeps the added backslashes from being doubled: 50%_a\b
    // becomes 50\%\_a\\b.
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

runtime::Ref<runtime::Module> SecurityModule() {
  auto m = runtime::NewModule("security");
  m->Members["headers"] = Value(runtime::NewNative("security.headers", Headers));
  m->Members["sanitize_html"] = Value(runtime::NewNative("security.sanitize_html", Sanitize));
  m->Members["identifier"] = Value(runtime::NewNative("security.identifier", Identifier));
  m->Members["escape_like"] = Value(runtime::NewNative("security.escape_like", EscapeLikeFn));
  return m;
}

}  // namespace tavik::stdlib

/*
 * Keeps a CSRF token in the session and compares requests with it. CSRFToken reads and writes the
 * token through the session module's own get and set, so whichever of token, field, meta or check
 * runs first creates it. CSRFMatches touches no session and compares with the token it is handed.
 * NewCSRFObject puts these functions behind the methods that scripts call.
 */
#include "websec/csrf.h"

#include <array>

#include "crypto/secure.h"
#include "runtime/instance.h"
#include "runtime/module.h"
#include "ssr/escape.h"
#include "stdlib/args.h"
#include "stdlib/identifiers.h"

namespace tavik::websec {

namespace {

using runtime::Args;
using runtime::Context;
using runtime::Value;
using runtime::ValueKind;

constexpr std::string_view kTokenKey = kCSRFTokenKey;

// Accepts null, so the result of a lookup can be passed straight in.
bool IsText(const Value* v) { return v && (v->is(ValueKind::Str) || v->is(ValueKind::Raw)); }

// Makes the handler shared by field and meta, which differ only in their opening markup. `before`
// must end inside a double-quoted attribute value, because the handler adds the escaped token and
// then closes the quote and the tag. Both views are captured without copying their text, so they
// must outlive the handler, as string literals do.
runtime::BoundFn Wrapped(std::string_view name, std::string_view before) {
  return [name, before](const Context& ctx, const Value&, Args args) -> base::Result<Value> {
    if (auto st = stdlib::WantArgs(ctx, name, args, 0, 0); !st) return st.error();
    auto token = CSRFToken(ctx);
    if (!token) return token.error();
    return Value::Raw(std::string(before) + ssr::EscapeText(*token) + "\">");
  };
}

}  // namespace

base::Result<std::string> CSRFToken(const Context& ctx) {
  const std::optional<Value> found = ctx.Module("session");
  if (!found) return ctx.Errorf("security.csrf: session modulu yuklenemedi");
  const runtime::Module* session = found->AsModule();
  if (!session) return ctx.Errorf("security.csrf: session modulu beklenen bicimde degil");
  const auto get = session->Members.find("get");
  const auto set = session->Members.find("set");
  if (get == session->Members.end() || set == session->Members.end()) {
    return ctx.Errorf("security.csrf: session modulunde get/set yok");
  }
  const std::array<Value, 1> key = {runtime::NewStr(kTokenKey)};
  auto stored = ctx.Call(get->second, key);
  if (!stored) return stored.error();
  // A stored value that is empty or not text counts as no token and is replaced below.
  if (IsText(&*stored) && !stored->text().empty()) return std::string(stored->text());
  auto fresh = stdlib::NewSessionID();
  if (!fresh) return ctx.Errorf("security.csrf: token uretilemedi: %v", fresh.error());
  const std::array<Value, 2> pair = {runtime::NewStr(kTokenKey), runtime::NewStr(*fresh)};
  // The new token is returned only once it is stored; a failed write gives an error, not a token
  // the session does not hold.
  if (auto r = ctx.Call(set->second, pair); !r) return r.error();
  return *fresh;
}

// Tries the form field first; when that is missing or wrong the headers are still searched, so
// either place is enough. A request that is not an instance never matches. The comparison takes
// constant time so that its duration does not tell how much of a guess was right.
bool CSRFMatches(const Value& request, std::string_view token) {
  const runtime::Instance* req = request.AsInstance();
  if (!req) return false;
  const Value* form = req->Fields->Get("form_data");
  if (const runtime::Object* f = form ? form->AsObject() : nullptr) {
    const Value* v = f->Get("_csrf");
    if (IsText(v) && crypto::ConstantTimeEqual(v->text(), token)) return true;
  }
  const Value* headers = req->Fields->Get("headers");
  const runtime::Object* h = headers ? headers->AsObject() : nullptr;
  if (!h) return false;
  bool match = false;
  for (const auto& [name, value] : h->Entries()) {
    // "x-csrf-token" has 12 characters, so this check also keeps kHeader[i] in range below.
    if (name.size() != 12) continue;
    bool same_name = true;
    constexpr std::string_view kHeader = "x-csrf-token";
    for (size_t i = 0; i < name.size(); ++i) {
      same_name &= std::tolower(static_cast<unsigned char>(name[i])) == kHeader[i];
    }
    // Entries may hold the name in several spellings; one with the right token is enough, and a
    // later wrong one does not undo it.
    if (same_name && IsText(&value) && crypto::ConstantTimeEqual(value.text(), token)) match = true;
  }
  return match;
}

Value NewCSRFObject() {
  auto obj = runtime::NewInstance("security_csrf");
  const Value self(obj);
  obj->Methods["token"] = Value(runtime::NewBoundNative(
      "security.csrf.token", self,
      [](const Context& ctx, const Value&, Args args) -> base::Result<Value> {
        if (auto st = stdlib::WantArgs(ctx, "security.csrf.token", args, 0, 0); !st) {
          return st.error();
        }
        auto token = CSRFToken(ctx);
        if (!token) return token.error();
        return runtime::NewStr(*token);
      }));
  obj->Methods["field"] = Value(runtime::NewBoundNative(
      "security.csrf.field", self,
      Wrapped("security.csrf.field", "<input type=\"hidden\" name=\"_csrf\" value=\"")));
  obj->Methods["meta"] = Value(runtime::NewBoundNative(
      "security.csrf.meta", self,
      Wrapped("security.csrf.meta", "<meta name=\"csrf-token\" content=\"")));
  obj->Methods["check"] = Value(runtime::NewBoundNative(
      "security.csrf.check", self,
      [](const Context& ctx, const Value&, Args args) -> base::Result<Value> {
        if (auto st = stdlib::WantArgs(ctx, "security.csrf.check", args, 0, 1); !st) {
          return st.error();
        }
        const Value request = args.empty() ? ctx.Request() : args[0];
        // When the session has no token yet, one is made here, and a request sent before that does
        // not match it.
        auto token = CSRFToken(ctx);
        if (!token) return token.error();
        return Value::Bool(CSRFMatches(request, *token));
      }));
  return self;
}

}  // namespace tavik::websec

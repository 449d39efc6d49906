/*
 * Gives scripts query escaping, its reverse, and the building of a query string from an object.
 * Each function checks the argument count, then the type, and returns the first error it meets.
 */
#include "stdlib/url.h"

#include <string>

#include "stdlib/args.h"
#include "stdlib/query_escape.h"

namespace tavik::stdlib {

namespace {

using runtime::Value;

base::Result<Value> Encode(const Context& ctx, Args args) {
  if (auto st = WantArgs(ctx, "url.encode", args, 1, 1); !st) return st.error();
  auto text = ArgText(ctx, "url.encode", args, 0);
  if (!text) return text.error();
  // Nothing to escape: the text's bytes are shared, not copied.
  if (QueryEscapeKeeps(*text)) {
    // Retagged as a string, so the result has the same kind as on the escaping path whatever text
    // kind came in.
    return args[0].WithTextKind(runtime::ValueKind::Str, types::Kind::String);
  }
  return runtime::NewStr(QueryEscape(*text));
}

base::Result<Value> Decode(const Context& ctx, Args args) {
  if (auto st = WantArgs(ctx, "url.decode", args, 1, 1); !st) return st.error();
  auto text = ArgText(ctx, "url.decode", args, 0);
  if (!text) return text.error();
  auto plain = QueryUnescape(*text);
  // Malformed escapes become a script error carrying the decoder's reason.
  if (!plain) return ctx.Errorf("adres cozulemedi: %v", plain.error());
  return runtime::NewStr(std::move(*plain));
}

// key=value pairs in insertion order, joined with "&"; null values are left out.
base::Result<Value> Query(const Context& ctx, Args args) {
  if (auto st = WantArgs(ctx, "url.query", args, 1, 1); !st) return st.error();
  auto object = ArgObject(ctx, "url.query", args, 0);
  if (!object) return object.error();
  std::string out;
  for (const auto& [key, value] : (*object)->Entries()) {
    if (runtime::IsNull(value)) continue;
    // Tests the output, not the position, so a skipped null in front leaves no stray "&": a null
    // `a` and `b` = 1 give "b=1".
    if (!out.empty()) out.push_back('&');
    AppendQueryEscaped(out, key);
    out.push_back('=');
    // Escaped after conversion to text, so an "&" inside a value cannot start a new pair.
    AppendQueryEscaped(out, value.Display());
  }
  return runtime::NewStr(std::move(out));
}

}  // namespace

runtime::Ref<runtime::Module> URLModule() {
  auto m = runtime::NewModule("url");
  m->Members["encode"] = Value(runtime::NewNative("url.encode", Encode));
  m->Members["decode"] = Value(runtime::NewNative("url.decode", Decode));
  m->Members["query"] = Value(runtime::NewNative("url.query", Query));
  return m;
}

}  // namespace tavik::stdlib

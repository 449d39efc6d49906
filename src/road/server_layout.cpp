/*
 * Takes the layout path from a script's call, checks it and records it on the server object.
 * LayoutFn runs its checks before it writes the field, so a rejected call leaves an earlier layout
 * in place. Once the path is stored, WarnIfTooLate looks for the response of the current request
 * and writes a warning to the context's error stream if that response's layout is already fixed.
 */
#include "road/server_layout.h"

#include <array>
#include <string>

#include "base/format.h"
#include "base/utf8.h"
#include "http/response.h"
#include "runtime/instance.h"
#include "runtime/object.h"
#include "stdlib/args.h"

namespace tavik::road {

namespace {

using runtime::Context;
using runtime::Value;
using runtime::ValueKind;

bool IsText(const Value& v) { return v.is(ValueKind::Str) || v.is(ValueKind::Raw); }

}  // namespace

namespace {

// A request's layout is read before its route handler runs: a handler that sets one changes
// nothing, so the call says so where it is made.
void WarnIfTooLate(const Context& ctx) {
  // Without a request instance, or when it has no `response` field, the record stays null and
  // nothing is written.
  const runtime::Instance* request = ctx.Request().AsInstance();
  const Value* response = request ? request->Fields->Get("response") : nullptr;
  const std::shared_ptr<http::Response> record =
      response ? http::ResponseRecordOf(*response) : nullptr;
  if (record == nullptr || !record->LayoutFixed()) return;
  const std::string line = base::Sprintf(
      "[tavik] uyari: %s: $app.layout bir route isleyicisinin icinde etkisizdir (bu istegin "
      "duzeni secildi); programin ust duzeyinde ya da bir before kancasinda cagirin\n",
      ctx.Pos().String());
  ctx.Err().write(line.data(), static_cast<std::streamsize>(line.size()));
  ctx.Err().flush();
}

}  // namespace

base::Result<Value> LayoutFn(const Context& ctx, const Value& server, runtime::Args args) {
  constexpr std::string_view fn = "http_server.layout";
  if (auto st = stdlib::WantArgs(ctx, fn, args, 1, 1); !st.ok()) return st.error();
  std::string path;
  if (IsText(args[0])) {
    path = std::string(args[0].text());
  } else {
    const runtime::Object* o = args[0].AsObject();
    if (o == nullptr) {
      return ctx.Errorf(
          "http_server.layout bir dosya yolu ya da secenek nesnesi bekler, %s verildi",
          args[0].Type().String());
    }
    static constexpr std::array<std::string_view, 3> kKeys = {"file", "layout_from_file",
                                                              "from_file"};
    if (auto st = stdlib::CheckKeys(ctx, fn, *o, kKeys); !st.ok()) return st.error();
    bool found = false;
    // The order of kKeys is the precedence, and a value that is not text is passed over: {file: 5,
    // from_file: "a.html"} gives "a.html".
    for (std::string_view key : kKeys) {
      const Value* v = o->Get(key);
      if (v && IsText(*v)) {
        path = std::string(v->text());
        found = true;
        break;
      }
    }
    if (!found) return ctx.Errorf("http_server.layout: file gereklidir");
  }
  // Trimming serves this test alone: "  " is refused, but " a.html" is stored with its blank.
  if (base::TrimSpace(path).empty()) {
    return ctx.Errorf("http_server.layout: layout dosyasi bos olamaz");
  }
  server.AsInstance()->Fields->Set("layout", runtime::NewStr(path));
  WarnIfTooLate(ctx);
  return server;
}

}  // namespace tavik::road

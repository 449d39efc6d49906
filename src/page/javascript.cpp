/*
 * Keeps the javascript blocks a script registers and writes them into a page behind the runtime,
 * as one element. A collection starts with one array reachable two ways: through its `items` field
 * and through data attached to the object. Registering appends through the attached data, while
 * rendering reads the field. InjectScripts gets its text from ScriptTag and only decides whether
 * and where to place it.
 */
#include "page/javascript.h"

#include "jscompile/quote.h"
#include "jscompile/runtime.h"
#include "page/fields.h"
#include "runtime/array.h"
#include "runtime/instance.h"
#include "runtime/object.h"
#include "stdlib/args.h"

namespace tavik::page {

namespace {

using runtime::Args;
using runtime::Context;
using runtime::Value;
using runtime::ValueKind;

// The block's compiled source, or null when `v` is not a javascript block with a text source.
const Value* BlockSource(const Value& v) {
  const runtime::Instance* obj = v.AsInstance();
  if (obj == nullptr || obj->ClassName != "javascript_block") return nullptr;
  const Value* source = obj->Fields->Get("source");
  if (source == nullptr || !(source->is(ValueKind::Str) || source->is(ValueKind::Raw))) {
    return nullptr;
  }
  return source;
}

const runtime::Array* ItemsOf(const Value& scripts) {
  const Value* items = InstanceFieldAt(scripts, 0, "items");
  return items ? items->AsArray() : nullptr;
}

constexpr std::string_view kRuntimeMarker = "window.tavik = {";

}  // namespace

namespace {

// The list the collection was made with: `register` keeps appending to it even after a script
// puts another list into `items`. Held beside the collection, so that `register` can wait
// unmade.
struct ScriptItems {
  runtime::Ref<runtime::Array> items;
};

base::Result<Value> RegisterFn(const Context& ctx, const Value& bound, Args args) {
  static constexpr std::string_view fn = "http_server.javascript.register";
  if (auto st = stdlib::WantArgs(ctx, fn, args, 1, -1); !st.ok()) return st.error();
  const runtime::Instance* self = bound.AsInstance();
  // An instance without this data is returned as it came, its arguments unchecked.
  ScriptItems* s = self ? self->Extra<ScriptItems>() : nullptr;
  if (s == nullptr) return bound;
  // Each argument is checked just before it is appended, so with (block, 5) the block stays
  // registered although the call fails.
  for (const Value& arg : args) {
    if (BlockSource(arg) == nullptr) {
      return ctx.Errorf(
          "http_server.javascript.register bir javascript blogu bekler, %s verildi (blok "
          "'javascript <ad> ... end javascript' ile tanimlanir)",
          arg.Type().String());
    }
    s->items->Items.push_back(arg);
  }
  return bound;
}

}  // namespace

Value NewScriptCollection() {
  runtime::Ref<runtime::Instance> obj = runtime::NewInstance("http_server_javascript");
  runtime::Ref<runtime::Array> items = runtime::NewArray();
  // The field and ScriptItems must refer to the same array, so the field takes its reference
  // before `items` is moved away below.
  obj->Fields->AppendNew("items", Value(items));
  obj->SetExtra(std::make_shared<ScriptItems>(ScriptItems{std::move(items)}));
  // Built once and shared by all collections, so it must capture nothing of this one; RegisterFn
  // receives its collection as `bound`.
  static const runtime::MethodTable::Shared kShared([](runtime::MethodTable& t) {
    t.SetLazy("register", runtime::StaticName{"http_server.javascript.register"},
              runtime::BoundFn(RegisterFn));
  });
  obj->Methods.Share(kShared);
  return Value(std::move(obj));
}

std::string ScriptTag(const Value& scripts) {
  const runtime::Array* items = ItemsOf(scripts);
  if (items == nullptr || items->Items.empty()) return {};
  std::string out = "<script>\n";
  out += jscompile::ScriptSafe(jscompile::Runtime());
  for (const Value& item : items->Items) {
    // A script can assign `items` a list that RegisterFn never checked, so other values are
    // skipped here.
    if (const Value* source = BlockSource(item)) {
      // The break keeps a line comment that ends one source from swallowing the next.
      out += '\n';
      out += source->text();
    }
  }
  out += "</script>";
  return out;
}

std::string InjectScripts(const Value& scripts, std::string page) {
  if (page.find(kRuntimeMarker) != std::string::npos) return page;
  const std::string tag = ScriptTag(scripts);
  if (tag.empty()) return page;
  // The match is case-sensitive: a page with only "</BODY>" gets the tag at its end.
  const size_t at = page.rfind("</body>");
  if (at == std::string::npos) {
    page += tag;
  } else {
    page.insert(at, tag);
  }
  return page;
}

}  // namespace tavik::page

/*
 * Keeps the route table that a script fills through the `routes` object of its server and that
 * each dynamic request is matched against. The script-facing object carries a `Routes` table as
 * its extra data, and its methods reach that table either through their receiver or by holding it.
 * On a request, `DispatchRoute` matches the path, puts the captured parameters on the request
 * value, then calls the handler or sends the file the route names. The answer itself travels
 * through the response object, so the caller reads it there afterwards. The same table also yields
 * the sitemap.
 */
#include "road/routes.h"

#include <algorithm>
#include <array>

#include "base/filepath.h"
#include "base/format.h"
#include "base/sysfile.h"
#include "base/utf8.h"
#include "http/request.h"
#include "page/html_document.h"
#include "runtime/array.h"
#include "runtime/instance.h"
#include "runtime/object.h"
#include "ssr/escape.h"
#include "stdlib/args.h"
#include "stdlib/binary.h"

namespace tavik::road {

namespace {

using runtime::Args;
using runtime::Context;
using runtime::Value;
using runtime::ValueKind;

bool IsText(const Value& v) { return v.is(ValueKind::Str) || v.is(ValueKind::Raw); }

// Takes two shapes of object. With a text `url_path` it adds one file route, and every key other
// than `file_path` is ignored. Otherwise each entry is a pattern and its handler, so {"/a": f,
// "/b": "b.html"} adds two routes. Entries go in one by one: when one fails, those before it stay
// in the table.
base::Status AddObject(const Context& ctx, Routes& table, const runtime::Object& o) {
  const Value* url = o.Get("url_path");
  if (url && IsText(*url)) {
    const Value* file = o.Get("file_path");
    if (file == nullptr || !IsText(*file)) {
      return ctx.Errorf("http_server.routes.add: url_path verildi ama file_path yok");
    }
    if (auto st = table.Add(url->text(), runtime::NewStr(file->text())); !st.ok()) {
      return ctx.Errorf("http_server.routes.add: %v", st.error());
    }
    return {};
  }
  for (const auto& [pattern, handler] : o.Entries()) {
    // The kind is checked while adding, so a wrong handler fails at the `add` call and not at the
    // first request that matches it.
    const bool ok = handler.is(ValueKind::Func) || handler.is(ValueKind::Native) || IsText(handler);
    if (!ok) {
      return ctx.Errorf(
          "http_server.routes.add: %q icin isleyici bir fonksiyon ya da dosya yolu olmalidir, %s "
          "verildi",
          pattern, handler.Type().String());
    }
    if (auto st = table.Add(pattern, handler); !st.ok()) {
      return ctx.Errorf("http_server.routes.add: %v", st.error());
    }
  }
  return {};
}

// A `base_url` that is not text counts as empty, and items of `skip` that are not text are passed
// over, but a `skip` that is not an array is an error. The result is the number of addresses
// written, returned only once the file is stored.
base::Result<Value> SitemapMethod(const Context& ctx, const Routes& table, Args args) {
  constexpr std::string_view fn = "http_server.routes.create_sitemap";
  static constexpr std::array<std::string_view, 3> kKeys = {"output_file", "base_url", "skip"};
  auto o = stdlib::OptionsArg(ctx, fn, args, kKeys);
  if (!o.ok()) return o.error();
  auto out = stdlib::RequiredText(ctx, fn, **o, "output_file");
  if (!out.ok()) return out.error();
  std::string base_url;
  if (const Value* b = (*o)->Get("base_url"); b && IsText(*b)) base_url = std::string(b->text());
  std::unordered_set<std::string> skip;
  if (const Value* s = (*o)->Get("skip")) {
    const runtime::Array* list = s->AsArray();
    if (list == nullptr)
      return ctx.Errorf("http_server.routes.create_sitemap: skip bir dizi olmalidir");
    for (const Value& item : list->Items) {
      // `Sitemap` compares whole strings, so a skipped path is brought to its canonical spelling
      // first.
      if (IsText(item)) skip.insert(router::CanonicalPath(item.text()));
    }
  }
  auto [text, count] = Sitemap(table, base_url, skip);
  if (auto st = stdlib::WriteUpload(ctx, *out, text); !st.ok()) return st.error();
  return runtime::NewInt(count);
}

// Sends the document through the response's own `send`, the same way a script handler answers, so
// the caller finds the response sent in both cases. `response` must hold an instance, which is not
// checked here; `DispatchRoute` has done so.
base::Status RenderRouteFile(const Context& ctx, std::string_view file, const Value& response) {
  const Value path = runtime::NewStr(file);
  auto doc = page::FromFile(ctx, Value(), std::span<const Value>(&path, 1));
  if (!doc.ok()) return doc.error();
  const runtime::Instance* res = response.AsInstance();
  auto it = res->Methods.find("send");
  if (it == res->Methods.end()) return ctx.Errorf("yanit nesnesinde send yok");
  auto sent = ctx.Call(it->second, std::span<const Value>(&*doc, 1));
  if (!sent.ok()) return sent.error();
  return {};
}

// The `params` field and the `param` lookup share one object, so both give the same values.
void SetRouteParams(const Value& request, const router::Params& params) {
  runtime::Instance* req = request.AsInstance();
  if (req == nullptr) return;
  auto o = runtime::NewObject();
  for (const auto& [name, value] : params) o->Set(name, runtime::NewStr(value));  // sorted map
  const Value table(std::move(o));
  req->Fields->Set("params", table);
  http::BindLookup(*req, "param", table);
}

}  // namespace

namespace {

// A call reaches the table through the instance; the values of the methods that take no
// receiver hold the table itself.
Routes& TableOf(const Value& self) { return *self.AsInstance()->Extra<Routes>(); }

// `F` is a template argument, so the first lambda captures nothing and one method table can serve
// every routes object. The second runs when a method is read as a value: it shares ownership of
// the table, which stays alive even if the object goes first.
template <base::Result<Value> (*F)(const Context&, Routes&, Args)>
void AddPlain(runtime::MethodTable& t, std::string_view key, std::string_view name) {
  t.SetLazyPlain(
      key, runtime::StaticName{name},
      [](const Context& ctx, const Value& self, Args args) { return F(ctx, TableOf(self), args); },
      [](const runtime::Instance& owner) -> runtime::NativeFn {
        return [table = owner.ExtraShared<Routes>()](const Context& ctx, Args args) {
          return F(ctx, *table, args);
        };
      });
}

base::Result<Value> LengthMethod(const Context&, Routes& table, Args) {
  return runtime::NewInt(static_cast<int64_t>(table.Len()));
}

base::Result<Value> PathsMethod(const Context&, Routes& table, Args) {
  std::vector<Value> items;
  for (std::string& p : table.Patterns()) items.push_back(runtime::NewStr(std::move(p)));
  return Value(runtime::NewArray(std::move(items)));
}

base::Result<Value> CreateSitemapMethod(const Context& ctx, Routes& table, Args args) {
  return SitemapMethod(ctx, table, args);
}

}  // namespace

// The method table is built once and shared by all routes objects, so nothing in it may capture
// `self`. The extra data must be set before any method runs, since `TableOf` dereferences it
// unchecked.
Value NewRoutesObject() {
  runtime::Ref<runtime::Instance> obj = runtime::NewInstance("http_server_routes");
  const Value self(obj);
  obj->SetExtra(std::make_shared<Routes>());
  // Waiting methods: made only when a script reads one as a value.
  static const runtime::MethodTable::Shared kShared([](runtime::MethodTable& t) {
    t.reserve(4);
    t.SetLazy("add", runtime::StaticName{"http_server.routes.add"},
              runtime::BoundFn(
                  [](const Context& ctx, const Value& bound, Args args) -> base::Result<Value> {
                    constexpr std::string_view fn = "http_server.routes.add";
                    if (auto st = stdlib::WantArgs(ctx, fn, args, 1, -1); !st.ok()) {
                      return st.error();
                    }
                    for (size_t i = 0; i < args.size(); ++i) {
                      auto o = stdlib::ArgObject(ctx, fn, args, i);
                      if (!o.ok()) return o.error();
                      if (auto st = AddObject(ctx, TableOf(bound), **o); !st.ok())
                        return st.error();
                    }
                    // Returning the receiver lets calls be chained, as in `routes.add(a).add(b)`.
                    return bound;
                  }));
    AddPlain<LengthMethod>(t, "length", "http_server.routes.length");
    AddPlain<PathsMethod>(t, "paths", "http_server.routes.paths");
    AddPlain<CreateSitemapMethod>(t, "create_sitemap", "http_server.routes.create_sitemap");
  });
  obj->Methods.Share(kShared);
  return self;
}

// The class name is tested before the extra data is read as `Routes`, and must stay equal to the
// one given in `NewRoutesObject`. The pointer is borrowed from the instance.
const Routes* RoutesOf(const Value& routes) {
  const runtime::Instance* obj = routes.AsInstance();
  if (obj == nullptr || obj->ClassName != "http_server_routes") return nullptr;
  return obj->Extra<Routes>();
}

// A missing or blank path reads as "/". Trimming serves only that test: any other text is returned
// with its spaces.
std::string RoutePath(const Value& request) {
  if (const runtime::Instance* req = request.AsInstance()) {
    if (const Value* path = req->Fields->Get("path")) {
      std::string text = path->Display();
      if (!base::TrimSpace(text).empty()) return text;
    }
  }
  return "/";
}

// False means that no route matched, which the caller turns into a 404. True means only that the
// handler ran without error; whether it sent anything is for the caller to check on the response
// record.
base::Result<bool> DispatchRoute(const Context& ctx, const Value& server, const Value& request,
                                 const router::Path& path) {
  const Value* routes = server.AsInstance()->Fields->Get("routes");
  const Routes* table = routes ? RoutesOf(*routes) : nullptr;
  if (table == nullptr || table->Len() == 0) return false;
  std::optional<Routes::Found> match = table->Match(path);
  if (!match) return false;
  // Set before the handler is called, so that it can read them.
  SetRouteParams(request, match->params);
  const Value handler = *match->handler;  // a copy: the handler may add routes
  const runtime::Instance* req = request.AsInstance();
  const Value* response = req ? req->Fields->Get("response") : nullptr;
  const runtime::Instance* res = response ? response->AsInstance() : nullptr;
  if (res == nullptr || res->ClassName != "http_response") {
    return ctx.Errorf("istek baglami yok; route isleyicisi cagrilamiyor");
  }
  if (IsText(handler)) {
    if (auto st = RenderRouteFile(ctx, handler.text(), *response); !st.ok()) {
      return st.error();
    }
    return true;
  }
  const Value args[] = {request, *response};
  auto called = ctx.Call(handler, args);
  if (!called.ok()) return called.error();
  return true;
}

// One trailing slash is dropped from the base because patterns bring their own: "x/" with "/about"
// gives "x/about". The count covers only the entries written.
std::pair<std::string, int64_t> Sitemap(const Routes& table, std::string_view base_url,
                                        const std::unordered_set<std::string>& skip) {
  std::string_view base = base::TrimSpace(base_url);
  if (base.ends_with('/')) base.remove_suffix(1);
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += "<urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">\n";
  int64_t count = 0;
  for (const std::string& pattern : table.Patterns()) {
    // A pattern with a parameter or wildcard, such as "/user/:id", stands for many paths and has
    // no single address to list.
    if (pattern.find_first_of(":*") != std::string::npos || skip.contains(pattern)) continue;
    out += "  <url><loc>";
    out += ssr::EscapeText(std::string(base) + pattern);
    out += "</loc></url>\n";
    ++count;
  }
  out += "</urlset>\n";
  return {out, count};
}

}  // namespace tavik::road

/*
 * Keeps the routes of an http_server object and sends requests to their handlers. Adding a route
 * compiles its pattern, or reuses one from a per-thread cache backed by a shared one, and marks
 * the table unsorted; the next lookup or listing sorts it by specificity. DispatchRoute finds the
 * first matching entry, puts the captured parameters on the request, then renders a file or calls
 * a function. Scripts reach the same table through the methods that NewRouteTable binds, and a
 * sitemap is written from its fixed paths.
 */
#include "web/routes.h"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>

#include "base/filepath.h"
#include "base/format.h"
#include "base/sysfile.h"
#include "base/utf8.h"
#include "router/set.h"
#include "runtime/array.h"
#include "runtime/instance.h"
#include "runtime/object.h"
#include "ssr/escape.h"
#include "stdlib/args.h"
#include "stdlib/binary.h"
#include "web/html_document.h"
#include "web/request.h"

namespace tavik::web {

namespace {

using runtime::Args;
using runtime::Context;
using runtime::Value;
using runtime::ValueKind;

bool IsText(const Value& v) { return v.is(ValueKind::Str) || v.is(ValueKind::Raw); }

using PatternRef = std::shared_ptr<const router::Pattern>;

// Compiled patterns by their text, shared by every run; bounded so that patterns made from
// request data cannot grow it without end (past the bound a pattern is compiled per use).
base::Result<PatternRef> SharedPattern(std::string_view text) {
  // Guards the cache only; it is not held while a pattern compiles, so a slow compile does not
  // block other threads.
  static std::mutex mu;
  static std::map<std::string, PatternRef, std::less<>> cache;
  constexpr size_t kMaxCached = 4096;
  {
    std::lock_guard lock(mu);
    if (auto it = cache.find(text); it != cache.end()) return it->second;
  }
  base::Result<router::Pattern> compiled = router::Compile(text);
  // A failed compile is not cached, so the same bad text is compiled and reported again on each
  // use.
  if (!compiled.ok()) return compiled.error();
  auto shared = std::make_shared<const router::Pattern>(std::move(*compiled));
  std::lock_guard lock(mu);
  // Two threads may compile the same text at once. The first insertion stays and the other thread
  // uses its own equal copy, which does no harm because patterns are const.
  if (cache.size() < kMaxCached) cache.emplace(std::string(text), shared);
  return shared;
}

// The shared patterns as this thread found them, each under a count of the thread's own:
// every run adds its routes again, and the shared lock and counts, written by every request
// on every processor, would make their cache lines travel between processors each time.
base::Result<PatternRef> CompiledPattern(std::string_view text) {
  constexpr size_t kMaxPerThread = 256;
  thread_local std::map<std::string, PatternRef, std::less<>> mine;
  if (auto it = mine.find(text); it != mine.end()) return it->second;
  base::Result<PatternRef> shared = SharedPattern(text);
  // A full thread map falls back to the shared cache, whose result is returned without being
  // remembered here.
  if (!shared.ok() || mine.size() >= kMaxPerThread) return shared;
  // The holder keeps the shared reference alive under a new control block. The pointer returned
  // below aliases it: it points at the pattern but counts on the holder, so copying it leaves the
  // shared count alone.
  auto holder = std::make_shared<const PatternRef>(std::move(*shared));
  const router::Pattern* pattern = holder->get();
  return mine.emplace(std::string(text), PatternRef(std::move(holder), pattern)).first->second;
}

// Accepts two shapes: an object with a text `url_path` is one route to a file and its other
// entries are not read as routes; otherwise each entry maps a pattern to a handler. A failure
// midway leaves the routes already added in the table.
base::Status AddObject(const Context& ctx, RouteTable& table, const runtime::Object& o) {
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
    // Handlers are limited to the kinds DispatchRoute can serve: functions are called, text is
    // taken as a file path.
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

// Checks the options, builds the XML, writes it to output_file and returns the number of URLs
// listed. Without a base_url the entries hold bare paths.
base::Result<Value> SitemapMethod(const Context& ctx, const RouteTable& table, Args args) {
  constexpr std::string_view fn = "http_server.routes.create_sitemap";
  if (auto st = stdlib::WantArgs(ctx, fn, args, 1, 1); !st.ok()) return st.error();
  auto o = stdlib::ArgObject(ctx, fn, args, 0);
  if (!o.ok()) return o.error();
  static constexpr std::array<std::string_view, 3> kKeys = {"output_file", "base_url", "skip"};
  if (auto st = stdlib::CheckKeys(ctx, fn, **o, kKeys); !st.ok()) return st.error();
  const Value* out = (*o)->Get("output_file");
  if (out == nullptr || !IsText(*out) || base::TrimSpace(out->text()).empty()) {
    return ctx.Errorf("http_server.routes.create_sitemap: output_file gereklidir");
  }
  std::string base_url;
  if (const Value* b = (*o)->Get("base_url"); b && IsText(*b)) base_url = std::string(b->text());
  std::unordered_set<std::string> skip;
  if (const Value* s = (*o)->Get("skip")) {
    const runtime::Array* list = s->AsArray();
    if (list == nullptr)
      return ctx.Errorf("http_server.routes.create_sitemap: skip bir dizi olmalidir");
    for (const Value& item : list->Items) {
      // Skipped paths are brought into canonical form, so different spellings of one path can
      // match the table's patterns. Items that are not text are ignored.
      if (IsText(item)) skip.insert(router::CanonicalPath(item.text()));
    }
  }
  auto [text, count] = Sitemap(table, base_url, skip);
  if (auto st = stdlib::WriteUpload(ctx, out->text(), text); !st.ok()) return st.error();
  return runtime::NewInt(count);
}

// Loads the file as a document and hands it to the response's own `send` method. `response` must
// be an instance, which DispatchRoute checks beforehand.
base::Status RenderRouteFile(const Context& ctx, std::string_view file, const Value& response) {
  const Value path = runtime::NewStr(file);
  auto doc = FromFile(ctx, Value(), std::span<const Value>(&path, 1));
  if (!doc.ok()) return doc.error();
  const runtime::Instance* res = response.AsInstance();
  auto it = res->Methods.find("send");
  if (it == res->Methods.end()) return ctx.Errorf("yanit nesnesinde send yok");
  auto sent = ctx.Call(it->second, std::span<const Value>(&*doc, 1));
  if (!sent.ok()) return sent.error();
  return {};
}

// The `params` field and the `param` lookup are given the same object, so both show the same
// captures. A request that is not an instance is left alone.
void SetRouteParams(const Value& request, const router::Params& params) {
  runtime::Instance* req = request.AsInstance();
  if (req == nullptr) return;
  auto o = runtime::NewObject();
  for (const auto& [name, value] : params) o->Set(name, runtime::NewStr(value));  // sorted map
  const Value table(std::move(o));
  req->Fields->Set("params", table);
  BindLookup(*req, "param", table);
}

}  // namespace

// Refuses a second route with the same pattern text and leaves the table unchanged on any error.
base::Status RouteTable::Add(std::string_view pattern, Value handler) {
  auto compiled = CompiledPattern(pattern);
  if (!compiled.ok()) return compiled.error();
  const std::string& raw = (*compiled)->Raw();
  if (seen_.contains(raw)) return base::Errorf("%w: %s", router::ErrDuplicate(), raw);
  seen_.insert(raw);
  entries_.push_back(Entry{std::move(*compiled), std::move(handler)});
  // The new entry sits at the end regardless of its rank, so the next reader has to sort again.
  settled_ = false;
  return {};
}

// Sorting waits until the order is needed, so adding many routes costs one sort. It reorders the
// entries although it is const, which means the first read after an Add also writes to the table.
void RouteTable::Settle() const {
  if (settled_) return;
  // A stable sort keeps routes of equal rank in the order they were added, so the earlier one wins
  // in Find.
  std::stable_sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
    return router::MoreSpecific(*a.pattern, *b.pattern);
  });
  settled_ = true;
}

std::vector<std::string> RouteTable::Paths() const {
  Settle();
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const Entry& e : entries_) out.push_back(e.pattern->Raw());
  return out;
}

// Tries the entries from most to least specific and returns the first match, so a fixed path can
// win over a wildcard added before it.
std::optional<RouteTable::Match> RouteTable::Find(std::string_view path) const {
  Settle();
  // Backing space for the canonical path; it must outlive `normalized` and `parts`, which may
  // refer to it.
  std::string storage;
  const std::string_view normalized = router::CanonicalInto(path, storage);
  const router::PathParts parts = router::SplitPath(normalized);
  router::Params params;
  for (const Entry& e : entries_) {
    // Comparing the number of segments is cheap and spares most entries the full match.
    if (!e.pattern->CouldMatch(parts.size())) continue;
    if (e.pattern->MatchSplit(normalized, parts, &params))
      return Match{e.handler, std::move(params)};
  }
  return std::nullopt;
}

namespace {

// A call reaches the table through the instance; the values of the methods that take no
// receiver hold the table itself.
RouteTable& TableOf(const Value& self) { return *self.AsInstance()->Extra<RouteTable>(); }

// Registers F in two forms: a direct call that finds the table through the receiver, and a
// standalone function for when a script reads the method as a value. The latter captures shared
// ownership, so it keeps working after the instance is gone.
template <base::Result<Value> (*F)(const Context&, RouteTable&, Args)>
void AddPlain(runtime::MethodTable& t, std::string_view key, std::string_view name) {
  t.SetLazyPlain(
      key, runtime::StaticName{name},
      [](const Context& ctx, const Value& self, Args args) { return F(ctx, TableOf(self), args); },
      [](const runtime::Instance& owner) -> runtime::NativeFn {
        return [table = owner.ExtraShared<RouteTable>()](const Context& ctx, Args args) {
          return F(ctx, *table, args);
        };
      });
}

base::Result<Value> LengthMethod(const Context&, RouteTable& table, Args) {
  return runtime::NewInt(static_cast<int64_t>(table.Len()));
}

// Lists patterns in match order, not in the order they were added.
base::Result<Value> PathsMethod(const Context&, RouteTable& table, Args) {
  std::vector<Value> items;
  for (std::string& p : table.Paths()) items.push_back(runtime::NewStr(std::move(p)));
  return Value(runtime::NewArray(std::move(items)));
}

base::Result<Value> CreateSitemapMethod(const Context& ctx, RouteTable& table, Args args) {
  return SitemapMethod(ctx, table, args);
}

}  // namespace

// Creates the instance that scripts see, with a new RouteTable attached. The method table is
// static and built once, so every instance shares it and only the route table is made per object.
Value NewRouteTable() {
  runtime::Ref<runtime::Instance> obj = runtime::NewInstance("http_server_routes");
  const Value self(obj);
  obj->SetExtra(std::make_shared<RouteTable>());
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
                    // Arguments are applied one after another; an error in a later one does not
                    // remove routes from earlier ones.
                    for (size_t i = 0; i < args.size(); ++i) {
                      auto o = stdlib::ArgObject(ctx, fn, args, i);
                      if (!o.ok()) return o.error();
                      if (auto st = AddObject(ctx, TableOf(bound), **o); !st.ok())
                        return st.error();
                    }
                    // Returning the receiver lets scripts chain calls to add.
                    return bound;
                  }));
    AddPlain<LengthMethod>(t, "length", "http_server.routes.length");
    AddPlain<PathsMethod>(t, "paths", "http_server.routes.paths");
    AddPlain<CreateSitemapMethod>(t, "create_sitemap", "http_server.routes.create_sitemap");
  });
  obj->Methods.Share(kShared);
  return self;
}

// The class name is checked before the attached data is read as a RouteTable, since other
// instances may carry something else there. Anything unsuitable gives null.
const RouteTable* RouteTableOf(const Value& routes) {
  const runtime::Instance* obj = routes.AsInstance();
  if (obj == nullptr || obj->ClassName != "http_server_routes") return nullptr;
  return obj->Extra<RouteTable>();
}

// Falls back to "/" when the request has no path or a blank one, so the result is never empty.
// Other text is returned untrimmed.
std::string RoutePath(const Value& request) {
  if (const runtime::Instance* req = request.AsInstance()) {
    if (const Value* path = req->Fields->Get("path")) {
      std::string text = path->Display();
      if (!base::TrimSpace(text).empty()) return text;
    }
  }
  return "/";
}

// Returns false when there are no routes or none matches, and true once a handler has run. An
// error means that a route matched but could not be served. `server` must be an instance.
base::Result<bool> DispatchRoute(const Context& ctx, const Value& server, const Value& request,
                                 std::string_view path) {
  const Value* routes = server.AsInstance()->Fields->Get("routes");
  const RouteTable* table = routes ? RouteTableOf(*routes) : nullptr;
  if (table == nullptr || table->Len() == 0) return false;
  std::optional<RouteTable::Match> match = table->Find(path);
  if (!match) return false;
  // Set before the handler runs, so that its code can already read the captured values.
  SetRouteParams(request, match->params);
  const runtime::Instance* req = request.AsInstance();
  const Value* response = req ? req->Fields->Get("response") : nullptr;
  const runtime::Instance* res = response ? response->AsInstance() : nullptr;
  if (res == nullptr || res->ClassName != "http_response") {
    return ctx.Errorf("istek baglami yok; route isleyicisi cagrilamiyor");
  }
  if (IsText(match->handler)) {
    if (auto st = RenderRouteFile(ctx, match->handler.text(), *response); !st.ok()) {
      return st.error();
    }
    return true;
  }
  // The handler answers through the response object; its own return value is dropped.
  const Value args[] = {request, *response};
  auto called = ctx.Call(match->handler, args);
  if (!called.ok()) return called.error();
  return true;
}

std::pair<std::string, int64_t> Sitemap(const RouteTable& table, std::string_view base_url,
                                        const std::unordered_set<std::string>& skip) {
  std::string_view base = base::TrimSpace(base_url);
  // Removes one trailing slash, because patterns start with their own: a base ending in "/" joined
  // to "/a" would otherwise contain "//a".
  if (base.ends_with('/')) base.remove_suffix(1);
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += "<urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">\n";
  int64_t count = 0;
  for (const std::string& pattern : table.Paths()) {
    // A pattern with a parameter or wildcard stands for many addresses, so it has no single URL to
    // list.
    if (pattern.find_first_of(":*") != std::string::npos || skip.contains(pattern)) continue;
    out += "  <url><loc>";
    // The joined address is escaped as a whole, since an "&" in either half would break the XML.
    out += ssr::EscapeText(std::string(base) + pattern);
    out += "</loc></url>\n";
    ++count;
  }
  out += "</urlset>\n";
  return {out, count};
}

}  // namespace tavik::web

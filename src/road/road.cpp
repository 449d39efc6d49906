#include "road/road.h"

#include <any>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "base/format.h"
#include "http/request.h"
#include "http/response.h"
#include "page/fields.h"
#include "page/html_document.h"
#include "page/javascript.h"
#include "page/layout.h"
#include "road/before.h"
#include "road/middleware.h"
#include "road/routes.h"
#include "road/server_fields.h"
#include "road/static.h"
#include "router/pattern.h"
#include "runtime/array.h"
#include "runtime/env.h"
#include "runtime/error.h"
#include "runtime/heap.h"
#include "runtime/instance.h"
#include "runtime/object.h"
#include "runtime/request_stop.h"
#include "ssr/minify.h"
#include "websec/csp.h"

namespace tavik::road {

namespace {

using httpserver::Rendered;
using runtime::Context;
using runtime::Value;
using runtime::ValueKind;

// The objects a request's value is made of live in a heap of the request's own, so their cycles
// (bound methods hold their receiver) are broken when the request ends.
struct RequestHeapKey {};
// The interpreter of the request's re-run, kept until the request value is let go.
struct RequestRunKey {};

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

bool IsText(const Value& v) { return v.is(ValueKind::Str) || v.is(ValueKind::Raw); }

// The field `name` of `object`, looked for first where a new one keeps it.
const Value* Field(const Value& object, size_t at, std::string_view name) {
  return page::InstanceFieldAt(object, at, name);
}

std::string LayoutField(const Value& server) {
  const Value* layout = Field(server, kServerLayout, "layout");
  return layout && IsText(*layout) ? std::string(layout->text()) : std::string();
}

// The field `name` of `server` as it stands, or null: a collection still waiting unmade holds
// nothing yet, and is left waiting.
const Value* Peeked(const Value& server, std::string_view name) {
  const runtime::Instance* obj = server.AsInstance();
  const Value* field = obj ? obj->Fields->Peek(name) : nullptr;
  return field && field->present() ? field : nullptr;
}

// The server's javascript collection, or null.
Value Scripts(const Value& server) {
  const Value* scripts = Peeked(server, "javascript");
  return scripts ? *scripts : Value::Null();
}

bool MinifyOn(const Value& server) {
  const Value* minify = Field(server, kServerMinify, "minify");
  return minify && minify->Truthy();
}

Rendered NotFound(std::string_view path) {
  return Rendered{"404 - sayfa bulunamadi: " + std::string(path), 404, std::string(kPlainText)};
}

// The middleware's answer to a request, when it answers itself; its headers go on the record
// either way.
struct EarlyAnswer {
  std::string body;
  int status = 0;
  std::string content_type;
};
base::Result<std::optional<EarlyAnswer>> RunMiddlewareOn(const Context& ctx, const Value& server,
                                                         const Value& request,
                                                         const router::Path& path,
                                                         http::Response& record) {
  auto answer = RunMiddleware(ctx, server, request, path);
  if (!answer.ok()) return answer.error();
  for (const auto& [name, value] : answer->headers) record.SetHeader(name, value);
  if (!answer->answered) return std::optional<EarlyAnswer>();
  return std::optional<EarlyAnswer>(
      EarlyAnswer{std::move(answer->body), answer->status, std::string(kPlainText)});
}

base::Result<std::string> RenderDocument(const Context& ctx, const Value& server) {
  const runtime::Array* items = nullptr;
  if (const Value* documents = Field(server, kServerDocument, "document")) {
    if (const Value* list = Field(*documents, 0, "items")) items = list->AsArray();
  }
  const size_t n = items ? items->Items.size() : 0;
  if (n == 0) return ctx.Errorf("sunulacak belge yok; once $app.document.add($doc) cagirin");
  if (n > 1) {
    return ctx.Errorf(
        "%d belge eklendi; hangi belgenin hangi adrese gidecegi yonlendirme ile belirlenir (Faz 1 "
        "/ M6). Su an tek belge sunulabilir",
        n);
  }
  auto text = page::RenderPage(ctx, items->Items.front(), LayoutField(server),
                               page::ScriptTag(Scripts(server)));
  if (!text.ok()) return text.error();
  if (MinifyOn(server)) return ssr::Minify(*text);
  return std::move(*text);
}

// Under a Content-Security-Policy, the page's own script element (runtime and blocks) is
// admitted by its hash, so that a strict policy ("default-src 'self'") does not stop it while
// any other inline script stays stopped; the page's bytes stay as they are. Only the element
// as the road made it counts: a page that does not hold it unchanged gets no hash.
void AdmitPageScript(const Value& server, std::string_view page, http::Response& record) {
  constexpr std::string_view kPolicyHeaders[] = {"Content-Security-Policy",
                                                 "Content-Security-Policy-Report-Only"};
  if (!record.HasHeader(kPolicyHeaders[0]) && !record.HasHeader(kPolicyHeaders[1])) return;
  std::string tag = page::ScriptTag(Scripts(server));
  if (tag.empty()) return;
  if (MinifyOn(server)) tag = ssr::Minify(tag);
  constexpr std::string_view kOpen = "<script>";
  constexpr std::string_view kClose = "</script>";
  if (!tag.starts_with(kOpen) || !tag.ends_with(kClose)) return;
  if (page.find(tag) == std::string_view::npos) return;
  const std::string source = websec::ScriptHashSource(
      std::string_view(tag).substr(kOpen.size(), tag.size() - kOpen.size() - kClose.size()));
  for (std::string_view name : kPolicyHeaders) {
    record.EditHeader(name,
                      [&](std::string_view policy) { return websec::AdmitScript(policy, source); });
  }
}

// `read_before` is the request's path as read before the run; the run's top level may have changed
// it, in which case it is read again.
base::Result<Rendered> RenderInRun(runtime::Env& globals, const Context& root, const Value& request,
                                   const router::Path& read_before, http::Response& record) {
  auto server = ServerIn(root, globals);
  if (!server.ok()) return server.error();

  // Every matcher reads this one path, the router's reading of the request's path (which the
  // request value already holds, unless the program changed it), so no spelling of a path
  // reaches a route or a file past a limit or hook written for it.
  const std::string shown = RoutePath(request);
  std::optional<router::Path> changed;
  const router::Path& path = read_before == shown ? read_before : changed.emplace(shown);
  auto early = RunMiddlewareOn(root, *server, request, path, record);
  if (!early.ok()) return early.error();
  if (*early) {
    if (auto st = record.RunDeferred(); !st.ok()) return st.error();
    return Rendered{(*early)->body, (*early)->status, std::string(kPlainText)};
  }

  record.SetLayout(LayoutField(*server));
  auto before = RunBefore(root, *server, request, path);
  if (!before.ok()) return before.error();
  if (*before) {
    if (auto st = record.RunDeferred(); !st.ok()) return st.error();
    return Rendered{(*before)->body, (*before)->status, (*before)->content_type};
  }

  if (const Value* mounts = Peeked(*server, "static")) {
    if (const StaticTable* table = StaticTableOf(*mounts)) {
      if (auto file = table->Resolve(path)) {
        return Rendered{std::move(file->bytes), 0, std::move(file->content_type)};
      }
    }
  }
  // Not a file: what waited for a dynamic answer (the session's start) is done now.
  if (auto st = record.RunDeferred(); !st.ok()) return st.error();

  record.SetLayout(LayoutField(*server));
  record.FixLayout();
  const Value* routes = Field(*server, kServerRoutes, "routes");
  const Routes* table = routes ? RoutesOf(*routes) : nullptr;
  if (table != nullptr && table->Len() > 0) {
    auto handled = DispatchRoute(root, *server, request, path);
    if (!handled.ok()) return handled.error();
    if (!*handled) return NotFound(shown);
    http::Response::Result out = record.Read();
    if (!out.sent) {
      return root.Errorf(
          "route isleyicisi yanit uretmedi; $res.send(...) ya da $res.redirect(...) cagirin");
    }
    if (out.content_type.empty() && !out.body.empty()) {
      out.body = page::InjectScripts(Scripts(*server), std::move(out.body));
      if (MinifyOn(*server)) out.body = ssr::Minify(out.body);
      AdmitPageScript(*server, out.body, record);
    }
    return Rendered{std::move(out.body), static_cast<int>(out.status), std::move(out.content_type)};
  }
  if (path != "/") return NotFound(shown);
  auto page = RenderDocument(root, *server);
  if (!page.ok()) return page.error();
  AdmitPageScript(*server, *page, record);
  return Rendered{std::move(*page), 0, ""};
}

}  // namespace

namespace {

// Counts the http_server objects among the values a scope binds, keeping the last one; the
// scope's parent, which it also visits, is no binding.
class ServerCounter final : public runtime::Tracer {
 public:
  void Visit(const Value& v) override {
    const runtime::Instance* obj = v.AsInstance();
    if (obj == nullptr || obj->ClassName != "http_server") return;
    ++count;
    found = v;
  }
  void VisitObject(runtime::HeapObject*) override {}

  int count = 0;
  Value found;
};

}  // namespace

base::Result<Value> ServerIn(const Context& ctx, runtime::Env& globals) {
  // The common case, one server, read off the bindings in place: no names are copied or
  // looked up (each a search of the process-wide name table, under its lock).
  ServerCounter counter;
  globals.Trace(counter);
  if (counter.count == 1) return counter.found;
  std::string names;
  Value found;
  int count = 0;
  for (const std::string& name : globals.Names()) {
    const runtime::Binding* b = globals.LookupLocal(std::string_view(name));
    const runtime::Instance* obj = b ? b->value.AsInstance() : nullptr;
    if (obj == nullptr || obj->ClassName != "http_server") continue;
    if (count++ > 0) names += ", ";
    names += "$" + name;
    found = b->value;
  }
  if (count == 1) return found;
  if (count == 0) return ctx.Errorf("calistirma bir http_server uretmedi");
  return ctx.Errorf("birden fazla http_server var (%s); tek bir sunucu bekleniyordu", names);
}

void BeginRequest(const Road& road, httpserver::Request& r) {
  auto heap = std::make_shared<runtime::Heap>();
  auto record = std::make_shared<http::Response>();
  Value request;
  {
    const runtime::HeapScope scope(heap.get());
    request = http::RequestValue(r, record);
  }
  r.context.Set<RequestHeapKey>(heap);
  r.context.Set<http::RequestValueKey>(request);
  r.context.Set<http::ResponseKey>(record);
  road.lifecycle->Fire(road.first_run, Lifecycle::Kind::kStarting, request, r.stop);
}

base::Result<Rendered> RenderDynamic(const Road& road, httpserver::ResponseWriter& w,
                                     httpserver::Request& r) {
  const Value request = http::RequestValueOf(r);
  std::shared_ptr<http::Response> record = http::ResponseOf(r);
  if (record == nullptr) {
    record = std::make_shared<http::Response>();
    http::AttachResponse(request, record);
  }
  const router::Path path(RoutePath(request));
  if (road.static_table && road.static_table->Covers(path)) record->SetMaybeStatic(true);
  Rendered rendered;
  std::shared_ptr<runtime::ScriptHost> run;
  // Code of other runs that the re-run calls (a shared service's methods) ends with it too.
  const runtime::RequestStopScope under(r.stop);
  const base::Status st = road.first_run.RerunWith(
      request,
      [&](runtime::Env& globals, const Context& root) -> base::Status {
        auto out = RenderInRun(globals, root, request, path, *record);
        if (!out.ok()) return out.error();
        rendered = std::move(*out);
        return {};
      },
      r.stop,  // the server's deadline can end a render that loops
      &run);
  r.context.Set<RequestRunKey>(std::move(run));
  record->WriteTo(w.header());
  if (!st.ok()) return st.error();
  return rendered;
}

void EndRequest(const Road& road, httpserver::Request& r) {
  road.lifecycle->Fire(road.first_run, Lifecycle::Kind::kCompleted, http::RequestValueOf(r),
                       r.stop);
  // The request value goes before the re-run ends: a value the run shared (a closure over the
  // route's scope) may hold the request, and the run's end frees what nothing else holds.
  if (std::any* v = r.context.Find<http::RequestValueKey>()) v->reset();
  if (std::any* run = r.context.Find<RequestRunKey>()) run->reset();
}

void ReportRequestError(const Road& road, const base::Error& err) {
  std::string line = base::Sprintf("[tavik] istek hatasi: %v\n", err);
  if (const std::string_view hint = runtime::HintOf(err); !hint.empty()) {
    line += base::Sprintf("  ipucu: %s\n", hint);
  }
  road.first_run.Err().write(line.data(), static_cast<std::streamsize>(line.size()));
  road.first_run.Err().flush();
}

}  // namespace tavik::road

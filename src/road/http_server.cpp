#include "road/http_server.h"

#include <memory>
#include <ostream>
#include <string>

#include "base/format.h"
#include "httpserver/server.h"
#include "page/javascript.h"
#include "road/before.h"
#include "road/lifecycle.h"
#include "road/middleware.h"
#include "road/road.h"
#include "road/routes.h"
#include "road/server_fields.h"
#include "road/server_layout.h"
#include "road/static.h"
#include "runtime/array.h"
#include "runtime/instance.h"
#include "runtime/object.h"
#include "stdlib/args.h"
#include "stdlib/globals.h"
#include "stdlib/services.h"

namespace tavik::road {

namespace {

using runtime::Args;
using runtime::Context;
using runtime::Value;
using runtime::ValueKind;

constexpr int64_t kDefaultPort = 3000;

bool IsText(const Value& v) { return v.is(ValueKind::Str) || v.is(ValueKind::Raw); }

void WriteLine(const Context& ctx, const std::string& line) {
  ctx.Err().write(line.data(), static_cast<std::streamsize>(line.size()));
  ctx.Err().flush();
}

// port and host of the constructor's and listen's options; other keys and kinds are ignored.
void TakePortAndHost(runtime::Object& fields, const runtime::Object& options) {
  if (const Value* port = options.Get("port"); port && port->is(ValueKind::Int)) {
    fields.Set("port", runtime::NewInt(port->int_value()));
  }
  if (const Value* host = options.Get("host"); host && IsText(*host)) {
    fields.Set("host", runtime::NewStr(host->text()));
  }
}

// The list the documents collection was made with: `add` keeps appending to it even after a
// script puts another list into `items`. Held beside the collection, so that `add` can wait
// unmade.
struct DocumentItems {
  runtime::Ref<runtime::Array> items;
};

base::Result<Value> AddDocumentFn(const Context& ctx, const Value& bound, Args args) {
  static constexpr std::string_view fn = "http_server.document.add";
  if (auto st = stdlib::WantArgs(ctx, fn, args, 1, -1); !st.ok()) return st.error();
  const runtime::Instance* self = bound.AsInstance();
  DocumentItems* d = self ? self->Extra<DocumentItems>() : nullptr;
  if (d == nullptr) return bound;
  for (const Value& arg : args) {
    const runtime::Instance* doc = arg.AsInstance();
    if (doc == nullptr || doc->ClassName != "html_document") {
      return ctx.Errorf("http_server.document.add html_document bekler, %s verildi",
                        arg.Type().String());
    }
    d->items->Items.push_back(arg);
  }
  return bound;
}

Value NewDocumentCollection() {
  runtime::Ref<runtime::Instance> obj = runtime::NewInstance("http_server_documents");
  runtime::Ref<runtime::Array> items = runtime::NewArray();
  obj->Fields->AppendNew("items", Value(items));
  obj->SetExtra(std::make_shared<DocumentItems>(DocumentItems{std::move(items)}));
  static const runtime::MethodTable::Shared kShared([](runtime::MethodTable& t) {
    t.SetLazy("add", runtime::StaticName{"http_server.document.add"},
              runtime::BoundFn(AddDocumentFn));
  });
  obj->Methods.Share(kShared);
  return Value(std::move(obj));
}

base::Result<Value> CompressFn(const Context& ctx, const Value& server, Args args) {
  constexpr std::string_view fn = "http_server.compress";
  if (auto st = stdlib::WantArgs(ctx, fn, args, 0, 1); !st.ok()) return st.error();
  runtime::Object& fields = *server.AsInstance()->Fields;
  fields.Set("minify", Value::Bool(true));
  bool gzip = false;
  if (args.size() == 1) {
    auto o = stdlib::ArgObject(ctx, fn, args, 0);
    if (!o.ok()) return o.error();
    const Value* g = (*o)->Get("gzip");
    gzip = g && g->is(ValueKind::Bool) && g->bool_value();
  }
  fields.Set("gzip", Value::Bool(gzip));
  return server;
}

base::Status ApplyListenOptions(const Context& ctx, runtime::Object& fields, Args args) {
  if (args.empty()) return {};
  auto o = stdlib::ArgObject(ctx, "http_server.listen", args, 0);
  if (!o.ok()) return o.error();
  TakePortAndHost(fields, **o);
  for (std::string_view key : {"minify", "gzip"}) {
    if (const Value* v = (*o)->Get(key); v && v->is(ValueKind::Bool)) fields.Set(key, *v);
  }
  return {};
}

// What the server's methods share beyond its fields: its hooks and the registry that listen
// hands the serving to. Held beside the object, so that the methods are plain functions that
// can wait unmade, set all at once.
struct ServerParts {
  stdlib::Registry* registry;
  // Made on first use: the re-run of every request makes a server that never listens.
  std::shared_ptr<Lifecycle> life;
  const std::shared_ptr<Lifecycle>& Life() {
    if (life == nullptr) life = std::make_shared<Lifecycle>();
    return life;
  }
  // The static collection that the server's `static` adds to, once called: the one the server
  // was made with, even after a script puts another value into the field.
  Value statics;
  const Value& Statics(runtime::Object& fields) {
    if (statics.present()) return statics;
    // Most apps mount nothing: the field waits unmade until here, or until something reads it.
    const Value* field = fields.Peek("static");
    if (field != nullptr && field->absent()) field = fields.Get("static");
    statics = field != nullptr && StaticTableOf(*field) ? *field : NewStaticCollection();
    return statics;
  }
};

ServerParts* PartsOf(const Value& server) {
  const runtime::Instance* self = server.AsInstance();
  return self ? self->Extra<ServerParts>() : nullptr;
}

// The static collection's `add`, on the collection the server was made with.
base::Result<Value> StaticFn(const Context& ctx, const Value& server, Args args) {
  ServerParts* parts = PartsOf(server);
  if (parts == nullptr) return server;
  return AddMount(ctx, parts->Statics(*server.AsInstance()->Fields), args);
}

template <Lifecycle::Kind kKind>
base::Result<Value> HookFn(const Context& ctx, const Value& server, Args args) {
  static constexpr std::string_view name = kKind == Lifecycle::Kind::kStarting
                                               ? "http_server.request_starting"
                                               : "http_server.response_completed";
  ServerParts* parts = PartsOf(server);
  if (parts == nullptr) return server;
  return AddHook(ctx, name, *parts->Life(), kKind, server, args);
}

base::Result<Value> ListenFn(const Context& ctx, const Value& server, Args args) {
  if (auto st = stdlib::WantArgs(ctx, "http_server.listen", args, 0, 1); !st.ok()) {
    return st.error();
  }
  ServerParts* parts = PartsOf(server);
  if (parts == nullptr) return server;
  runtime::Object& fields = *server.AsInstance()->Fields;
  if (auto st = ApplyListenOptions(ctx, fields, args); !st.ok()) return st.error();
  if (ctx.RenderPass()) return Value::Null();
  stdlib::Registry& registry = *parts->registry;
  const std::shared_ptr<Lifecycle> life = parts->Life();

  const Value* port_field = fields.Get("port");
  const int64_t option_port =
      port_field && port_field->is(ValueKind::Int) ? port_field->int_value() : 0;
  const int64_t port = ctx.Port() > 0 ? ctx.Port() : option_port > 0 ? option_port : kDefaultPort;

  httpserver::Config config;
  config.port = port;
  if (const Value* host = fields.Get("host")) config.host = host->Display();
  const Value* gzip = fields.Get("gzip");
  config.compress = gzip && gzip->Truthy();
  config.read_timeout = std::chrono::seconds(15);
  config.write_timeout = std::chrono::seconds(30);
  config.production = ctx.Mode().IsProduction();
  // The proxies trust_proxy names bring every visitor: their connections are not capped.
  config.uncounted_client = TrustedProxyCheck(server);

  auto road = std::make_shared<Road>(Road{ctx, life});
  if (const Value* mounts = fields.Peek("static")) road->static_table = SharedStaticTableOf(*mounts);
  auto served = std::make_shared<httpserver::Server>(config, RoadHandlers(road));
  if (auto st = served->Bind(); !st.ok()) {
    return ctx.Errorf("sunucu baslatilamadi: %v", st.error());
  }
  registry.RegisterServer([served, road](std::stop_token stop) -> base::Status {
    served->Serve();
    base::Status st = served->Wait(stop);
    WriteLine(road->first_run, "[tavik] sunucu durduruldu\n");
    return st;
  });

  const Value* minify = fields.Get("minify");
  WriteLine(ctx, base::Sprintf("[tavik] http://localhost:%d dinleniyor (dinamik, gzip: %s, "
                               "minify: %s)\n",
                               port, config.compress ? "acik" : "kapali",
                               minify && minify->Truthy() ? "acik" : "kapali"));
  if (ctx.Port() > 0 && option_port > 0 && ctx.Port() != option_port) {
    WriteLine(ctx, base::Sprintf("[tavik] --port %d, uygulamadaki port %d ayarini ezdi\n",
                                 ctx.Port(), option_port));
  }
  return server;
}

// The server's methods by key, in order.
constexpr runtime::MethodTable::LazyBound kServerMethods[] = {
    {"before", {"http_server.before"}, BeforeFn},
    {"compress", {"http_server.compress"}, CompressFn},
    {"layout", {"http_server.layout"}, LayoutFn},
    {"listen", {"http_server.listen"}, ListenFn},
    {"rate_limit", {"http_server.rate_limit"}, RateLimitFn},
    {"request_starting", {"http_server.request_starting"}, HookFn<Lifecycle::Kind::kStarting>},
    {"response_completed", {"http_server.response_completed"}, HookFn<Lifecycle::Kind::kCompleted>},
    {"security_headers", {"http_server.security_headers"}, SecurityHeadersFn},
    {"static", {"http_server.static"}, StaticFn},
    {"trust_proxy", {"http_server.trust_proxy"}, TrustProxyFn},
    {"use_cors", {"http_server.use_cors"}, UseCorsFn},
};

}  // namespace

httpserver::Handlers RoadHandlers(std::shared_ptr<Road> road) {
  httpserver::Handlers handlers;
  handlers.on_error = [road](const base::Error& err) { ReportRequestError(*road, err); };
  handlers.before_request = [road](httpserver::Request& r) { BeginRequest(*road, r); };
  handlers.after_response = [road](httpserver::Request& r) { EndRequest(*road, r); };
  handlers.render = [road](httpserver::ResponseWriter& w, httpserver::Request& r) {
    return RenderDynamic(*road, w, r);
  };
  return handlers;
}

base::Result<Value> NewHTTPServer(stdlib::Registry& registry, const Context& ctx, Args args) {
  constexpr std::string_view fn = "new http_server";
  if (auto st = stdlib::WantArgs(ctx, fn, args, 0, 1); !st.ok()) return st.error();
  const runtime::Object* options = nullptr;
  if (args.size() == 1) {
    auto o = stdlib::ArgObject(ctx, fn, args, 0);
    if (!o.ok()) return o.error();
    options = *o;
  }
  // Made anew by every run of the script: names are static text, fields and methods reserved
  // and closures small, so that building the server allocates little.
  // The fields built in one step, in the object's own room: no search, one allocation. The
  // collections most requests never touch (documents, static mounts, scripts, globals, the
  // request's globals, services) wait unmade until a script first reads them; the road only
  // peeks at `static` and `javascript`. `routes` is read by nearly every app, so it is made now.
  static const runtime::RowKeys kKeys({"port", "host", "gzip", "minify", "document", "routes",
                                       "static", "javascript", "globals", "request", "services"});
  runtime::Ref<runtime::Object> fields = runtime::Object::FromRow(kKeys, [&](size_t i) -> Value {
    switch (i) {
      case kServerPort:
        return runtime::NewInt(0);
      case kServerHost:
        return runtime::NewStr("");
      case kServerGzip:
      case kServerMinify:
        return Value::Bool(false);
      case kServerRoutes:
        return NewRoutesObject();
      case kServerDocument:
        return Value::Waiting(NewDocumentCollection);
      case kServerGlobals:
        return Value::Waiting(stdlib::NewGlobalsCollection);
      case kServerRequest:
        return Value::Waiting(stdlib::NewAppRequest);
      case kServerServices:
        return Value::Waiting(stdlib::NewServicesCollection);
      case kServerStatic:
        return Value::Waiting(NewStaticCollection);
      case kServerJavascript:
      default:
        return Value::Waiting(page::NewScriptCollection);
    }
  });
  runtime::Ref<runtime::Instance> obj = runtime::NewInstance("http_server", std::move(fields));
  if (options != nullptr) TakePortAndHost(*obj->Fields, *options);

  const Value self(obj);
  obj->SetExtra(std::make_shared<ServerParts>(ServerParts{&registry, nullptr, Value()}));
  // Waiting methods, one table for every server: made only when a script reads one as a value.
  static const runtime::MethodTable::Shared kShared([](runtime::MethodTable& t) {
    for (const runtime::MethodTable::LazyBound& m : kServerMethods) {
      t.SetLazy(m.key, m.name, runtime::BoundFn(m.body));
    }
  });
  obj->Methods.Share(kShared);
  return self;
}

runtime::Ref<runtime::Module> HTTPServerModule() {
  auto m = runtime::NewModule("http_server");
  m->Members["default_port"] = Value::Int(kDefaultPort, types::Kind::Int16);
  return m;
}

}  // namespace tavik::road

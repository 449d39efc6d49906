#include "http/request.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>

#include "base/format.h"
#include "base/utf8.h"
#include "http/cookies.h"
#include "http/response.h"
#include "router/pattern.h"
#include "runtime/freeze.h"
#include "runtime/func.h"
#include "runtime/instance.h"
#include "runtime/object.h"
#include "stdlib/args.h"
#include "stdlib/json.h"

namespace tavik::http {

namespace {

using runtime::Args;
using runtime::Context;
using runtime::Ref;
using runtime::Value;
using runtime::ValueKind;

// Request bodies are read up to this many bytes; the server cuts longer ones at the same mark.
constexpr size_t kMaxBody = size_t{10} << 20;

// The fields of a request value with its response, route parameters and globals.
constexpr size_t kRequestFields = 20;

// The lookup methods' names in messages, so that making one copies no name.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kLookupNames = {{
    {"cookie", "http_request.cookie"},
    {"files", "http_request.files"},
    {"form", "http_request.form"},
    {"get", "http_request.get"},
    {"header", "http_request.header"},
    {"param", "http_request.param"},
}};

Ref<runtime::Native> LookupNative(std::string_view method) {
  for (const auto& [m, name] : kLookupNames) {
    if (m == method) return runtime::NewNative(runtime::StaticName{name}, nullptr);
  }
  return runtime::NewNative("http_request." + std::string(method), nullptr);
}

// What the request's methods work on, beside the request: each lookup keeps the table it was
// bound to (a script may replace the field), `is` the request's method. Held here rather than
// on the methods, so that the methods can wait unmade: most runs call them without reading
// them as values.
struct RequestLookups {
  std::array<Value, kLookupNames.size()> tables;  // by kLookupNames' order
  Value method;
};

const RequestLookups* LookupsOf(const Value& request) {
  const runtime::Instance* req = request.AsInstance();
  return req ? req->Extra<RequestLookups>() : nullptr;
}

// The lookup method of kLookupNames[i]: the table's entry for the one text argument, or null.
base::Result<Value> Lookup(size_t i, const Context& ctx, const Value& request, Args args) {
  const std::string_view name = kLookupNames[i].second;
  if (auto st = stdlib::WantArgs(ctx, name, args, 1, 1); !st.ok()) return st.error();
  auto key = stdlib::ArgText(ctx, name, args, 0);
  if (!key.ok()) return key.error();
  const RequestLookups* l = LookupsOf(request);
  const runtime::Object* o = l ? l->tables[i].AsObject() : nullptr;
  const Value* v = o ? o->Get(*key) : nullptr;
  return v ? *v : Value::Null();
}

base::Result<Value> IsMethod(const Context& ctx, const Value& request, Args args) {
  if (auto st = stdlib::WantArgs(ctx, "http_request.is", args, 1, 1); !st.ok()) {
    return st.error();
  }
  auto text = stdlib::ArgText(ctx, "http_request.is", args, 0);
  if (!text.ok()) return text.error();
  const RequestLookups* l = LookupsOf(request);
  return Value::Bool(l != nullptr && base::EqualFold(*text, l->method.text()));
}

constexpr size_t LookupIndex(std::string_view method) {
  size_t i = 0;
  while (i + 1 < kLookupNames.size() && kLookupNames[i].first != method) ++i;
  return i;
}

// Sets the lookup `method` (one of kLookupNames) to wait in `t`. The closure holds the index
// alone, which std::function keeps without an allocation; the table rides on the receiver.
void WaitingLookup(runtime::MethodTable& t, std::string_view method) {
  const size_t i = LookupIndex(method);
  t.SetLazy(method, runtime::StaticName{kLookupNames[i].second},
            runtime::BoundFn([i](const Context& ctx, const Value& bound, Args args) {
              return Lookup(i, ctx, bound, args);
            }));
}

// The methods of a request value: the lookups, `is` and a route's `param`.
constexpr size_t kRequestMethods = 7;

// The waiting methods of every request value: the lookups but `param`, and `is`.
void BuildRequestMethods(runtime::MethodTable& t) {
  t.reserve(kRequestMethods);
  for (std::string_view m : {"form", "get", "header", "cookie"}) WaitingLookup(t, m);
  t.SetLazy("is", runtime::StaticName{"http_request.is"}, runtime::BoundFn(IsMethod));
  WaitingLookup(t, "files");  // every caller binds it next: see BindLookup
}

// The same once a route has bound its parameters, with `param`: a routed request reads this one
// rather than copying the methods to add it.
const runtime::MethodTable::Shared& RoutedRequestMethods() {
  static const runtime::MethodTable::Shared kShared([](runtime::MethodTable& t) {
    BuildRequestMethods(t);
    WaitingLookup(t, "param");
  });
  return kShared;
}

// The request instance over `fields`: its lookups read the tables given, its methods wait.
// `method` is the request's method as a text value.
Value RequestInstance(Value method, Ref<runtime::Object> fields, Value form, Value query,
                      Value headers, Value cookies) {
  Ref<runtime::Instance> req = runtime::NewInstance("http_request", std::move(fields));
  auto lookups = std::make_shared<RequestLookups>();
  lookups->method = std::move(method);
  static constexpr size_t kForm = LookupIndex("form"), kGet = LookupIndex("get"),
                          kHeader = LookupIndex("header"), kCookie = LookupIndex("cookie");
  lookups->tables[kForm] = std::move(form);
  lookups->tables[kGet] = std::move(query);
  lookups->tables[kHeader] = std::move(headers);
  lookups->tables[kCookie] = std::move(cookies);
  req->SetExtra(std::move(lookups));
  static const runtime::MethodTable::Shared kShared(BuildRequestMethods);
  req->Methods.Share(kShared);
  return Value(std::move(req));
}

// The first fields of every request value, in order; `cookie_header` is the text of the headers
// object's `cookie` entry (the caller knows it). Room for `room` fields in all.
Value BuildRequest(std::string_view method, std::string_view path, Value query, Value headers,
                   Value form, std::string_view body, std::string_view cookie_header, size_t room) {
  Ref<runtime::Object> f = runtime::NewObject();
  f->Reserve(room);
  // The fields are distinct names, appended to a fresh table.
  const Value method_text = runtime::NewStr(method);
  f->AppendNew("method", method_text);
  f->AppendNew("path", runtime::NewStr(path));
  f->AppendNew("query", query);
  f->AppendNew("headers", headers);
  f->AppendNew("form_data", form);
  f->AppendNew("body", runtime::NewStr(body));
  Value cookies = CookieObject(cookie_header);
  f->AppendNew("cookies", cookies);
  return RequestInstance(method_text, std::move(f), std::move(form), std::move(query),
                         std::move(headers), std::move(cookies));
}

// Percent escapes of a path decoded ("+" stays); a bad escape leaves the path as sent.
std::string DecodePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      out.push_back(path[i]);
      continue;
    }
    auto hex = [](char c) {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    if (i + 2 >= path.size() || hex(path[i + 1]) < 0 || hex(path[i + 2]) < 0) {
      return std::string(path);
    }
    out.push_back(static_cast<char>(hex(path[i + 1]) * 16 + hex(path[i + 2])));
    i += 2;
  }
  return out;
}

Value ObjectFromPairs(const FirstValues& pairs) {
  auto o = runtime::NewObject();
  o->Reserve(pairs.size());
  for (size_t i = 0; i < pairs.size(); ++i) {
    o->AppendAscending(pairs.name(i), runtime::NewStr(pairs.value(i)));  // sorted, distinct
  }
  return Value(std::move(o));
}

// Header names are HTTP tokens: ASCII, so lowering needs no Unicode tables.
std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool FormMethod(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

}  // namespace

Value ObjectFromValues(const FormValues& values) {
  auto o = runtime::NewObject();
  o->Reserve(values.size());
  for (const auto& [name, list] : values) {
    if (!list.empty()) o->AppendAscending(name, runtime::NewStr(list.front()));  // a sorted map
  }
  return Value(std::move(o));
}

void BindLookup(runtime::Instance& request, std::string_view method, Value table) {
  RequestLookups* lookups = request.Extra<RequestLookups>();
  for (size_t i = 0; lookups != nullptr && i < kLookupNames.size(); ++i) {
    if (kLookupNames[i].first != method) continue;
    lookups->tables[i] = std::move(table);
    // Already waiting as this lookup (made so by the request's shared methods): setting it
    // again would change nothing.
    const runtime::MethodTable::Entry* e = request.Methods.FindWaiting(method);
    if (e && e->lazy_name.data() == kLookupNames[i].second.data() && !e->twin) return;
    // Only the request's own methods so far: they read the build that has `param` too.
    if (method == "param" && request.Methods.Reshare(RoutedRequestMethods())) return;
    WaitingLookup(request.Methods, method);
    return;
  }
  // A request made elsewhere: the table rides on the Native itself (seen by tracing and
  // freezing), and the closure holds one pointer.
  Ref<runtime::Native> n = LookupNative(method);
  n->Bound = std::move(table);
  n->Fn = [self = n.get()](const Context& ctx, Args args) -> base::Result<Value> {
    if (auto st = stdlib::WantArgs(ctx, self->Name, args, 1, 1); !st.ok()) return st.error();
    auto key = stdlib::ArgText(ctx, self->Name, args, 0);
    if (!key.ok()) return key.error();
    const runtime::Object* o = self->Bound.AsObject();
    const Value* v = o ? o->Get(*key) : nullptr;
    return v ? *v : Value::Null();
  };
  request.Methods[method] = Value(std::move(n));
}

std::string NormalizeContentType(std::string_view text) {
  const std::string_view type = base::TrimSpace(text.substr(0, text.find(';')));
  for (const char c : type) {
    if (static_cast<unsigned char>(c) >= 0x80) return base::ToLower(type);
  }
  return LowerASCII(type);
}

namespace {

// The forwarded address from the first X-Forwarded-For and X-Real-Ip values.
std::string_view ForwardedIPOf(std::string_view forwarded_for, std::string_view real_ip) {
  if (!forwarded_for.empty()) {
    const std::string_view ip = base::TrimSpace(forwarded_for.substr(0, forwarded_for.find(',')));
    if (!ip.empty()) return ip;
  }
  return base::TrimSpace(real_ip);
}

// The first values of the headers a request value reads, found while its header table is built.
struct ProxyHeaders {
  std::string_view content_type;
  std::string_view cookie;
  const std::vector<std::string>* forwarded_for = nullptr;
  std::string_view forwarded_proto;
  std::string_view real_ip;

  // Notes `values` when `name` (canonical, as the header map keeps it) is one of them.
  void Note(std::string_view name, const std::vector<std::string>& values) {
    if (name == "Content-Type") {
      content_type = values.front();
    } else if (name == "Cookie") {
      cookie = values.front();
    } else if (name == "X-Forwarded-For") {
      forwarded_for = &values;
    } else if (name == "X-Forwarded-Proto") {
      forwarded_proto = values.front();
    } else if (name == "X-Real-Ip") {
      real_ip = values.front();
    }
  }
  std::string_view first_forwarded_for() const {
    return forwarded_for ? std::string_view(forwarded_for->front()) : std::string_view();
  }
};

}  // namespace

std::string ForwardedIP(const httpserver::Request& r) {
  return std::string(ForwardedIPOf(r.header.Get("X-Forwarded-For"), r.header.Get("X-Real-Ip")));
}

std::string PeerIP(std::string_view addr) {
  std::string_view host;
  if (addr.starts_with('[')) {
    const size_t close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
      return std::string(addr);
    }
    host = addr.substr(1, close - 1);
  } else {
    const size_t colon = addr.find(':');
    if (colon == std::string_view::npos || addr.find(':', colon + 1) != std::string_view::npos) {
      return std::string(addr);
    }
    host = addr.substr(0, colon);
  }
  for (std::string_view prefix : {"::ffff:", "::FFFF:"}) {
    if (host.starts_with(prefix) && host.find('.') != std::string_view::npos) {
      return std::string(host.substr(prefix.size()));
    }
  }
  return std::string(host);
}

namespace {

std::atomic<uint64_t> body_decodes{0};

// Counts a decoded JSON body; with TAVIK_TRACE_BODY_DECODES set, says so on the standard error,
// so that a test of the built program can see which requests paid for one.
void CountBodyDecode() {
  const uint64_t n = body_decodes.fetch_add(1, std::memory_order_relaxed) + 1;
  static const bool trace = [] {
    const char* v = std::getenv("TAVIK_TRACE_BODY_DECODES");
    return v != nullptr && *v != '\0';
  }();
  if (!trace) return;
  const std::string line = base::Sprintf("[tavik] JSON govdesi cozuldu (%d)\n", n);
  // One write, so that lines of concurrent requests never mix.
  [[maybe_unused]] const ssize_t w = ::write(STDERR_FILENO, line.data(), line.size());
}

// A JSON body, decoded once on first use.
class DecodedBody {
 public:
  explicit DecodedBody(Value text) : text_(std::move(text)) {}
  Value Get() {
    if (text_.present()) {
      value_ = stdlib::ParseJSON("application/json", text_.text(), kMaxJSONValues);
      text_ = Value();
      CountBodyDecode();
    }
    return value_;
  }

 private:
  Value text_;  // absent once decoded
  Value value_;
};

// RequestValue, with a `response` field over `record` when it is given.
Value BuildRequestValue(const httpserver::Request& r, const RequestSettings& settings,
                        std::shared_ptr<Response> record) {
  Value query = ObjectFromPairs(FirstValues(r.RawQuery()));
  auto headers = runtime::NewObject();
  headers->Reserve(r.header.Fields().size());
  ProxyHeaders seen;
  for (const auto& [name, values] : r.header.Fields()) {
    if (values.empty()) continue;
    seen.Note(name, values);
    headers->Set(LowerASCII(name), runtime::NewStr(values.front()));
  }
  const std::string_view body = std::string_view(r.body).substr(0, kMaxBody);
  const std::string_view raw_type = seen.content_type;
  std::string content_type = NormalizeContentType(raw_type);
  Value form;
  MultipartForm multipart;
  bool has_multipart = false;
  if (content_type == "multipart/form-data") {
    has_multipart = ParseMultipart(body, MultipartBoundary(raw_type), &multipart);
    if (has_multipart) form = ObjectFromValues(multipart.values);
  } else if (content_type == "application/x-www-form-urlencoded" && FormMethod(r.method)) {
    form = ObjectFromPairs(FirstValues(body));
  }
  if (!form.present()) form = Value(runtime::NewObject());
  const bool is_json = content_type == "application/json";
  Value body_text = runtime::NewStr(body);
  bool secure = false;
  if (settings.trust_forwarded_proto) {
    const std::string_view proto = seen.forwarded_proto;
    secure = base::EqualFold(base::TrimSpace(proto.substr(0, proto.find(','))), "https");
  }
  std::string forwarded_for;
  if (seen.forwarded_for) {
    for (const std::string& line : *seen.forwarded_for) {
      if (!forwarded_for.empty()) forwarded_for += ',';
      forwarded_for += line;
    }
  }
  Value files = UploadedFiles(has_multipart ? &multipart : nullptr);
  const Value headers_value(std::move(headers));
  // The cookie entry of the table, whose value is the first Cookie line as a text.
  Value cookies = CookieObject(seen.cookie);
  // One text for the field and for `is`.
  const Value method = runtime::NewStr(r.method);
  // Every field in one step, in the object's own room: no search, one index. The room has one
  // entry more, for the `params` a matched route adds.
  static_assert(kRequestResponse + 1 == std::size(kRequestFieldNames),
                "response is the last field");
  static const runtime::RowKeys kKeys(std::vector<std::string>(
      std::begin(kRequestFieldNames), std::begin(kRequestFieldNames) + kRequestResponse));
  static const runtime::RowKeys kWithResponse(
      std::vector<std::string>(std::begin(kRequestFieldNames), std::end(kRequestFieldNames)));
  Ref<runtime::Object> fields =
      runtime::Object::FromRow(record ? kWithResponse : kKeys, [&](size_t i) -> Value {
        switch (i) {
          case kRequestMethod:
            return method;
          case kRequestPath:
            return runtime::NewStr(router::CanonicalPath(DecodePath(r.Path())));
          case kRequestQuery:
            return query;
          case kRequestHeaders:
            return headers_value;
          case kRequestFormData:
            return form;
          case kRequestBody:
            return body_text;
          case kRequestCookies:
            return cookies;
          case kRequestContentType:
            return runtime::NewStr(std::move(content_type));
          case kRequestJSON:
            return Value::Null();  // a JSON body's waits: see below
          case kRequestHost:
            return runtime::NewStr(r.host);
          case kRequestSecure:
            return Value::Bool(secure);
          case kRequestIP:
            return runtime::NewStr(PeerIP(r.remote_addr));
          case kRequestForwardedIP:
            return runtime::NewStr(ForwardedIPOf(seen.first_forwarded_for(), seen.real_ip));
          case kRequestXForwardedFor:
            return runtime::NewStr(std::move(forwarded_for));
          case kRequestXRealIP:
            return runtime::NewStr(base::TrimSpace(seen.real_ip));
          case kRequestFiles:
            return files;
          case kRequestData:
            return is_json ? Value::Null() : form;
          case kRequestResponse:
          default:
            return NewResponseInstance(std::move(record));
        }
      },
      /*spare=*/1);
  if (is_json) {
    // Decoded when the script first reads it, so that an answer given before (a guard, a rate
    // limit, no route) costs no decode; `json` and `data` are the one decoded value.
    auto make = [decoded = std::make_shared<DecodedBody>(std::move(body_text))] {
      return decoded->Get();
    };
    fields->SetPending("json", make);
    fields->SetPending("data", std::move(make));
  }
  Value req =
      RequestInstance(method, std::move(fields), form, query, headers_value, std::move(cookies));
  BindLookup(*req.AsInstance(), "files", files);
  return req;
}

}  // namespace

uint64_t BodyDecodes() { return body_decodes.load(std::memory_order_relaxed); }

Value RequestValue(const httpserver::Request& r, const RequestSettings& settings) {
  return BuildRequestValue(r, settings, nullptr);
}

Value RequestValue(const httpserver::Request& r, std::shared_ptr<Response> record,
                   const RequestSettings& settings) {
  return BuildRequestValue(r, settings, std::move(record));
}

Value EmptyRequest() {
  Value form(runtime::NewObject());
  Value req = BuildRequest("GET", "/", Value(runtime::NewObject()), Value(runtime::NewObject()),
                           form, "", "", kRequestFields);
  runtime::Instance& obj = *req.AsInstance();
  runtime::Object& f = *obj.Fields;
  f.Set("content_type", runtime::NewStr(""));
  f.Set("json", Value::Null());
  f.Set("data", form);
  f.Set("host", runtime::NewStr(""));
  f.Set("secure", Value::Bool(false));
  Value files = UploadedFiles(nullptr);
  f.Set("files", files);
  BindLookup(obj, "files", files);
  AttachResponse(req, std::make_shared<Response>());
  return req;
}

base::Result<Value> NewHTTPRequest(const Context& ctx, Args args) {
  if (auto st = stdlib::WantArgs(ctx, "new http_request", args, 0, 0); !st.ok()) {
    return st.error();
  }
  if (ctx.Request().is(ValueKind::Instance)) return ctx.Request();
  return EmptyRequest();
}

Ref<runtime::Module> HTTPRequestModule() {
  auto m = runtime::NewModule("http_request");
  auto table = runtime::NewObject();
  for (std::string_view name : {"GET", "POST", "PUT", "DELETE", "PATCH", "HEAD", "OPTIONS"}) {
    table->Set(name, runtime::NewStr(name));
  }
  const Value shared(table);
  runtime::FreezeValue(shared);
  m->Members["types"] = shared;
  m->Members["methods"] = shared;
  return m;
}

Value RequestValueOf(const httpserver::Request& r) {
  if (const std::any* v = r.context.Find<RequestValueKey>()) {
    if (const Value* value = std::any_cast<Value>(v)) return *value;
  }
  return RequestValue(r);
}

std::shared_ptr<Response> ResponseOf(const httpserver::Request& r) {
  if (const std::any* v = r.context.Find<ResponseKey>()) {
    if (const auto* record = std::any_cast<std::shared_ptr<Response>>(v)) return *record;
  }
  return nullptr;
}

}  // namespace tavik::http

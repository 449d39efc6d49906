/*
 * Gives scripts an `http_client` class whose methods send requests and return response instances.
 * NewHTTPClient turns the options into a ClientConfig, and ClientInstance builds methods that
 * share it, so a header set on the client applies to requests sent later. A request runs through
 * Send and SendRequest, which resolve the address, add the query, build the body and layer the
 * headers before Transfer is called. Bad options and failed transfers come back as script errors,
 * while any HTTP status that arrives becomes an ordinary response.
 */
#include "httpclient/client.h"

#include <array>
#include <map>
#include <memory>

#include "base/utf8.h"
#include "httpclient/transfer.h"
#include "httpclient/url.h"
#include "httpserver/header.h"
#include "interp/blocking.h"
#include "runtime/func.h"
#include "runtime/instance.h"
#include "runtime/module.h"
#include "runtime/object.h"
#include "stdlib/args.h"
#include "stdlib/json.h"

namespace tavik::httpclient {

namespace {

using runtime::Args;
using runtime::Context;
using runtime::Value;
using runtime::ValueKind;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// One client object's settings, shared by its methods.
struct ClientConfig {
  // Held without trailing slashes; ResolveURL puts in the one slash it needs.
  std::string base_url;
  // HTTPClientModule publishes the same 30 as `default_timeout` from a literal of its own, so the
  // two must be changed together.
  std::chrono::seconds timeout{30};
  // Names stay as the script wrote them; SetHeader makes them canonical when a request is built.
  std::map<std::string, std::string> headers;
  bool follow_redirects = true;
};
using Config = std::shared_ptr<ClientConfig>;

bool IsText(const Value& v) { return v.is(ValueKind::Str) || v.is(ValueKind::Raw); }

std::string TypeName(const Value& v) { return v.Type().String(); }

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && base::IsSpace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && base::IsSpace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// A line break ends a header line in HTTP/1.1, so text after it would be read as a further header
// or as the body. Both the name and the value are refused if they hold one.
base::Status CheckHeaderValue(const Context& ctx, std::string_view name, std::string_view value) {
  if (value.find_first_of("\r\n") != value.npos) {
    return ctx.Errorf("http_client: %q basliginin degerinde satir sonu olamaz", name);
  }
  if (name.find_first_of("\r\n") != name.npos) {
    return ctx.Errorf("http_client: baslik adinda satir sonu olamaz");
  }
  return {};
}

// Every entry of an object, each value as its display text.
Pairs DisplayPairs(const runtime::Object& o) {
  Pairs out;
  for (const auto& [k, v] : o.Entries()) out.emplace_back(k, v.Display());
  return out;
}

base::Result<std::string> AppendQuery(const Context& ctx, const std::string& address,
                                      const runtime::Object& options) {
  const Value* q = options.Get("query");
  // Without a query the address goes back unchanged.
  if (q == nullptr) return address;
  const runtime::Object* o = q->AsObject();
  if (o == nullptr) {
    return ctx.Errorf("http_client: query bir nesne olmalidir, %s verildi", TypeName(*q));
  }
  auto merged = MergeQuery(address, DisplayPairs(*o));
  if (!merged) return ctx.Errorf("http_client: adres cozulemedi: %v", merged.error());
  return merged;
}

// `present` is kept apart from `bytes` because a body may be given and still be empty, which is
// not the same as no body. An empty `content_type` means that no such header is set from here.
struct Body {
  std::string bytes;
  bool present = false;
  std::string content_type;
};

base::Result<Body> RequestBody(const Context& ctx, const runtime::Object* options) {
  Body b;
  if (options == nullptr) return b;
  const Value* json = options->Get("json");
  const Value* form = options->Get("form");
  const Value* body = options->Get("body");
  // Each comparison adds 0 or 1, so this counts the keys that were given, whatever their values
  // are.
  if ((json != nullptr) + (form != nullptr) + (body != nullptr) > 1) {
    return ctx.Errorf("http_client: json, form ve body ayni anda verilemez; govde bir tanedir");
  }
  if (json != nullptr) {
    if (auto st = stdlib::EncodeJSON(ctx, b.bytes, *json); !st) return st.error();
    b.present = true;
    b.content_type = "application/json; charset=utf-8";
  } else if (form != nullptr) {
    const runtime::Object* o = form->AsObject();
    if (o == nullptr) {
      return ctx.Errorf("http_client: form bir nesne olmalidir, %s verildi", TypeName(*form));
    }
    b.bytes = EncodeForm(DisplayPairs(*o));
    b.present = true;
    b.content_type = "application/x-www-form-urlencoded";
  } else if (body != nullptr) {
    // A plain body gets no default type, unlike json and form; the script names one through
    // `content_type` or a header.
    b.bytes = body->Display();
    b.present = true;
  }
  // Runs after the branches above so that it overrides their default type. A value that is empty
  // or not text is ignored, leaving the default in place.
  if (const Value* ct = options->Get("content_type"); ct != nullptr && IsText(*ct)) {
    if (!ct->text().empty()) b.content_type = std::string(ct->text());
  }
  return b;
}

// Sets `name` (canonical) to `value`, replacing an earlier value of that name.
void SetHeader(Pairs& headers, std::string_view name, std::string value) {
  std::string key = httpserver::CanonicalHeaderKey(name);
  for (auto& [k, v] : headers) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(key), std::move(value));
}

// Shares ownership of the header map, so the method keeps working after the response has been
// built.
runtime::NativeFn AnswerHeader(std::shared_ptr<const std::map<std::string, std::string>> h) {
  return [h](const Context& ctx, Args args) -> base::Result<Value> {
    static constexpr std::string_view kName = "http_client.response.header";
    if (auto st = stdlib::WantArgs(ctx, kName, args, 1, 1); !st) return st.error();
    auto name = stdlib::ArgText(ctx, kName, args, 0);
    if (!name) return name.error();
    // The canonical spelling is tried first. The scan below catches a header that is stored under
    // some other spelling, by comparing both names in lower case.
    auto it = h->find(httpserver::CanonicalHeaderKey(*name));
    if (it == h->end()) {
      const std::string lower = base::ToLower(*name);
      for (it = h->begin(); it != h->end() && base::ToLower(it->first) != lower; ++it) {
      }
    }
    // A header with an empty value gives null, the same as a header that is not there.
    if (it == h->end() || it->second.empty()) return Value::Null();
    return runtime::NewStr(it->second);
  };
}

// Only the headers are moved out of `answer`; its body, url and status are still read further
// down. The map is shared with the header method, while the `headers` field is a separate object
// filled from it.
Value ResponseInstance(InboundResponse answer) {
  auto headers =
      std::make_shared<const std::map<std::string, std::string>>(std::move(answer.headers));
  auto it = headers->find("Content-Type");
  const std::string content_type = it == headers->end() ? "" : it->second;
  runtime::Ref<runtime::Instance> inst = runtime::NewInstance("http_client_response");
  runtime::Object& f = *inst->Fields;
  f.Set("status", runtime::NewInt(answer.status));
  // Covers 200 to 299, so a 304 or a 404 yields a response with `ok` false and not an error.
  f.Set("ok", Value::Bool(answer.status >= 200 && answer.status <= 299));
  f.Set("body", runtime::NewStr(answer.body));
  f.Set("content_type", runtime::NewStr(content_type));
  f.Set("url", runtime::NewStr(answer.url));
  auto h = runtime::NewObject();
  for (const auto& [name, value] : *headers) h->Set(name, runtime::NewStr(value));
  f.Set("headers", Value(std::move(h)));
  // Null unless the content type names JSON and the body is not blank.
  f.Set("json", ParseJSONBody(content_type, answer.body));
  inst->Methods["header"] =
      Value(runtime::NewNative("http_client.response.header", AnswerHeader(headers)));
  return Value(std::move(inst));
}

base::Result<Value> SendRequest(const Context& ctx, const ClientConfig& config,
                                const std::string& method, std::string_view address,
                                const runtime::Object* options) {
  auto url = ResolveURL(ctx, config.base_url, address);
  if (!url) return url.error();
  if (options != nullptr) {
    // The query is merged into the resolved address, so it adds to parameters already written
    // there.
    url = AppendQuery(ctx, *url, *options);
    if (!url) return url.error();
  }
  auto body = RequestBody(ctx, options);
  if (!body) return body.error();

  OutboundRequest req;
  req.method = method;
  req.url = *url;
  req.timeout = config.timeout;
  // A timeout on the request replaces the client's for this call only. One that is not an integer
  // is ignored, and zero or less is an error.
  if (const Value* t = options ? options->Get("timeout") : nullptr;
      t != nullptr && t->is(ValueKind::Int)) {
    if (t->int_value() < 1) return ctx.Errorf("http_client: timeout sifirdan buyuk olmalidir");
    req.timeout = std::chrono::seconds(t->int_value());
  }
  req.body = std::move(body->bytes);
  req.has_body = body->present;
  req.follow_redirects = config.follow_redirects;
  // The order of the three header steps sets their rank: client headers, then the type that
  // belongs to the body, then the request's own headers. A "content-type" in the options therefore
  // replaces the one chosen by `json`.
  for (const auto& [name, value] : config.headers) SetHeader(req.headers, name, value);
  if (!body->content_type.empty()) SetHeader(req.headers, "Content-Type", body->content_type);
  if (const Value* h = options ? options->Get("headers") : nullptr; h != nullptr) {
    const runtime::Object* o = h->AsObject();
    if (o == nullptr) {
      return ctx.Errorf("http_client: headers bir nesne olmalidir, %s verildi", TypeName(*h));
    }
    for (auto& [name, value] : DisplayPairs(*o)) {
      // Checked before `value` is moved into the list; after the move it could no longer be
      // examined.
      if (auto st = CheckHeaderValue(ctx, name, value); !st) return st.error();
      SetHeader(req.headers, name, std::move(value));
    }
  }

  std::variant<InboundResponse, TransferFailure> result;
  {
    // `req` owns copies of its method, address, headers and body, so the transfer reads neither
    // the config nor the options while other code may be changing them. The braces end the scope
    // before any runtime value is made from the result.
    interp::BlockingScope network;  // other requests may run code of this run meanwhile
    result = Transfer(req);
  }
  if (auto* failure = std::get_if<TransferFailure>(&result)) {
    // Each kind listed returns. A new kind without a case would fall through to the std::get
    // below, which throws when the variant holds a failure.
    switch (failure->kind) {
      case TransferFailure::kTooLarge:
        return ctx.Errorf("http_client: yanit govdesi %d bayti asti", kMaxResponseBytes);
      case TransferFailure::kRead:
        return ctx.Errorf("http_client: yanit okunamadi: %v", failure->text);
      case TransferFailure::kSend:
        return ctx.Errorf("http_client: %s %s basarisiz: %v", method, *url, failure->text);
    }
  }
  return ResponseInstance(std::move(std::get<InboundResponse>(result)));
}

runtime::NativeFn Send(Config config, std::string method) {
  // Captures the shared config, not a copy, so each call sees the headers as they are at that
  // moment.
  return [config, method](const Context& ctx, Args args) -> base::Result<Value> {
    const std::string name = "http_client." + base::ToLower(method);  // for messages
    if (auto st = stdlib::WantArgs(ctx, name, args, 1, 2); !st) return st.error();
    auto address = stdlib::ArgText(ctx, name, args, 0);
    if (!address) return address.error();
    const runtime::Object* options = nullptr;
    if (args.size() == 2) {
      // These are the keys read by SendRequest, AppendQuery and RequestBody; a new option has to
      // be added here as well.
      static constexpr std::array<std::string_view, 7> kKeys = {
          "json", "form", "body", "headers", "query", "content_type", "timeout"};
      auto o = stdlib::ArgObject(ctx, name, args, 1);
      if (!o) return o.error();
      if (auto st = stdlib::CheckKeys(ctx, name, **o, kKeys); !st) return st.error();
      options = *o;
    }
    return SendRequest(ctx, *config, method, *address, options);
  };
}

Value ClientInstance(Config config) {
  runtime::Ref<runtime::Instance> inst = runtime::NewInstance("http_client");
  // The fields show the settings as they were at construction. Requests read the config, so
  // nothing here feeds back into them.
  inst->Fields->Set("base_url", runtime::NewStr(config->base_url));
  inst->Fields->Set("timeout", runtime::NewInt(config->timeout.count()));
  const Value self(inst);
  inst->Methods["header"] = Value(runtime::NewBoundNative(
      "http_client.header", self,
      [config](const Context& ctx, const Value& bound, Args args) -> base::Result<Value> {
        if (auto st = stdlib::WantArgs(ctx, "http_client.header", args, 2, 2); !st) {
          return st.error();
        }
        auto name = stdlib::ArgText(ctx, "http_client.header", args, 0);
        if (!name) return name.error();
        // Uses the display text, so a number is accepted as a value, while the name must be text.
        std::string value = args[1].Display();
        if (auto st = CheckHeaderValue(ctx, *name, value); !st) return st.error();
        config->headers[std::string(*name)] = std::move(value);
        // Returning the client itself lets calls be chained, as bearer does too.
        return bound;
      }));
  inst->Methods["bearer"] = Value(runtime::NewBoundNative(
      "http_client.bearer", self,
      [config](const Context& ctx, const Value& bound, Args args) -> base::Result<Value> {
        if (auto st = stdlib::WantArgs(ctx, "http_client.bearer", args, 1, 1); !st) {
          return st.error();
        }
        auto token = stdlib::ArgText(ctx, "http_client.bearer", args, 0);
        if (!token) return token.error();
        // Checks the token alone, which is enough because the fixed "Bearer " prefix holds no line
        // break.
        if (auto st = CheckHeaderValue(ctx, "Authorization", *token); !st) return st.error();
        config->headers["Authorization"] = "Bearer " + std::string(*token);
        return bound;
      }));
  // Pairs the script's method name with the HTTP verb. Send builds the name used in messages by
  // lower-casing the verb, so the two should differ only in case.
  static constexpr std::array<std::pair<const char*, const char*>, 6> kMethods = {
      {{"get", "GET"},
       {"post", "POST"},
       {"put", "PUT"},
       {"patch", "PATCH"},
       {"delete", "DELETE"},
       {"head", "HEAD"}}};
  for (const auto& [name, method] : kMethods) {
    inst->Methods[name] =
        Value(runtime::NewNative(std::string("http_client.") + name, Send(config, method)));
  }
  return self;
}

runtime::Ref<runtime::Module> HTTPClientModule() {
  auto m = runtime::NewModule("http_client");
  m->Members["default_timeout"] = runtime::NewInt(30);
  m->Members["max_response_bytes"] = runtime::NewInt(kMaxResponseBytes);
  return m;
}

}  // namespace

base::Result<std::string> ResolveURL(const Context& ctx, std::string_view base,
                                     std::string_view address) {
  // Trimmed before the empty check, so an address of nothing but spaces is reported as empty.
  address = TrimSpace(address);
  if (address.empty()) return ctx.Errorf("http_client: adres bos olamaz");
  std::string text(address);
  // Without "://" the address is relative and needs a base; with it, `base` is not used at all.
  if (address.find("://") == std::string_view::npos) {
    if (base.empty()) {
      return ctx.Errorf("http_client: %q gorece bir yol; base_url verin ya da tam adres yazin",
                        address);
    }
    // Plain joining, not the resolution of relative references: a leading slash does not drop the
    // base's path. With a base ending in "/v1", both "users" and "/users" end in "/v1/users".
    text = std::string(base) + (address.front() == '/' ? "" : "/") + std::string(address);
  }
  auto checked = CheckAddress(text);
  if (auto* fault = std::get_if<AddressFault>(&checked)) {
    // As with transfer failures, each kind must return here, since the std::get below throws if a
    // fault is still held.
    switch (fault->kind) {
      case AddressFault::kUnparsable:
        return ctx.Errorf("http_client: adres cozulemedi (%s): %v", text, fault->detail);
      case AddressFault::kScheme:
        return ctx.Errorf("http_client: yalnizca http ve https desteklenir, %q verildi",
                          fault->detail);
      case AddressFault::kNoHost:
        return ctx.Errorf("http_client: adreste sunucu adi yok: %s", text);
    }
  }
  return std::get<std::string>(std::move(checked));
}

Value ParseJSONBody(std::string_view content_type, std::string_view body) {
  if (TrimSpace(body).empty()) return Value::Null();
  // Compared as sent: a media type in other letters is not read as JSON.
  const std::string_view media = TrimSpace(content_type.substr(0, content_type.find(';')));
  if (media != "application/json" && !media.ends_with("+json")) return Value::Null();
  // The fixed type is passed so that a "+json" type such as "application/problem+json" is parsed
  // in the same way.
  return stdlib::ParseJSON("application/json", body);
}

base::Result<Value> NewHTTPClient(const Context& ctx, Args args) {
  static constexpr std::string_view kName = "new http_client";
  if (auto st = stdlib::WantArgs(ctx, kName, args, 0, 1); !st) return st.error();
  auto config = std::make_shared<ClientConfig>();
  if (args.size() == 1) {
    static constexpr std::array<std::string_view, 4> kKeys = {"base_url", "timeout", "headers",
                                                              "follow_redirects"};
    auto o = stdlib::ArgObject(ctx, kName, args, 0);
    if (!o) return o.error();
    if (auto st = stdlib::CheckKeys(ctx, kName, **o, kKeys); !st) return st.error();
    // A base_url, timeout or follow_redirects of another type is passed over and the default
    // stays, whereas headers that are not an object are an error.
    if (const Value* b = (*o)->Get("base_url"); b && IsText(*b)) {
      // "host/v1//" is stored as "host/v1". The address itself is first examined by ResolveURL,
      // when a request uses it.
      std::string_view base = b->text();
      while (!base.empty() && base.back() == '/') base.remove_suffix(1);
      config->base_url = std::string(base);
    }
    if (const Value* t = (*o)->Get("timeout"); t && t->is(ValueKind::Int)) {
      if (t->int_value() < 1) return ctx.Errorf("http_client: timeout sifirdan buyuk olmalidir");
      config->timeout = std::chrono::seconds(t->int_value());
    }
    if (const Value* h = (*o)->Get("headers"); h != nullptr) {
      const runtime::Object* ho = h->AsObject();
      if (ho == nullptr) {
        return ctx.Errorf("http_client: headers bir nesne olmalidir, %s verildi", TypeName(*h));
      }
      for (auto& [name, value] : DisplayPairs(*ho)) config->headers[name] = std::move(value);
    }
    if (const Value* f = (*o)->Get("follow_redirects"); f && f->is(ValueKind::Bool)) {
      config->follow_redirects = f->bool_value();
    }
  }
  return ClientInstance(std::move(config));
}

// One name serves twice: the module carries the constants and the class makes clients.
void RegisterHTTPClient(stdlib::Registry& r) {
  r.RegisterModule("http_client", HTTPClientModule);
  r.RegisterClass("http_client", NewHTTPClient);
}

}  // namespace tavik::httpclient

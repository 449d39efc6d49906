/*
 * Gathers what the scripts of one request want to answer and offers it to them as an http_response
 * object. A method call finds the shared record through the handle on its receiver, checks its
 * arguments, then writes through Response's setters, each of which takes the mutex for itself. The
 * first body wins: Send sets sent_ once and refuses later bodies, while status, headers and
 * cookies can still change. Read copies out the body and status, and WriteTo adds headers and
 * cookies to an outgoing header. RunDeferred has to come before WriteTo if cookies from deferred
 * work are to be included.
 */
#include "http/response.h"

#include <array>
#include <utility>

#include "base/utf8.h"
#include "page/html_document.h"
#include "page/layout.h"
#include "runtime/func.h"
#include "stdlib/args.h"
#include "stdlib/json.h"

namespace tavik::http {

namespace {

using runtime::Args;
using runtime::Context;
using runtime::Value;
using runtime::ValueKind;

// Kept as the instance's extra data. Its shared_ptr keeps the record alive for as long as a script
// holds the response object.
struct ResponseHandle {
  std::shared_ptr<Response> record;
};

constexpr std::string_view kJSONType = "application/json; charset=utf-8";

bool IsText(const Value& v) { return v.is(ValueKind::Str) || v.is(ValueKind::Raw); }

using Method = base::Result<Value> (*)(const Context&, const Value& self, Response&, Args);

// The common error for a body that Response::Send refused; fn is the full method name shown to the
// script.
base::Result<Value> Sent(const Context& ctx, std::string_view fn) {
  return ctx.Errorf("%s: yanit zaten gonderildi", fn);
}

// The record is touched only in the last step, so a call with a bad argument or option leaves the
// cookies as they were.
base::Result<Value> CookieMethod(const Context& ctx, const Value& self, Response& r, Args args) {
  constexpr std::string_view fn = "http_response.cookie";
  if (auto st = stdlib::WantArgs(ctx, fn, args, 2, 3); !st.ok()) return st.error();
  auto name = stdlib::ArgText(ctx, fn, args, 0);
  if (!name.ok()) return name.error();
  auto value = stdlib::ArgText(ctx, fn, args, 1);
  if (!value.ok()) return value.error();
  CookieOptions options;
  // The first argument is only the default name: this is set before Apply, so a "name" option can
  // replace it.
  options.name = std::string(*name);
  if (args.size() == 3) {
    auto o = stdlib::ArgObject(ctx, fn, args, 2);
    if (!o.ok()) return o.error();
    // Keys are checked before Apply, so an unknown option is an error and not silently skipped.
    if (auto st = stdlib::CheckKeys(ctx, fn, **o, CookieOptionKeys()); !st.ok()) return st.error();
    if (auto st = options.Apply(ctx, fn, **o); !st.ok()) return st.error();
  }
  r.SetCookie(options.Build(std::string(*value)));
  return self;
}

base::Result<Value> SendMethod(const Context& ctx, const Value& self, Response& r, Args args) {
  constexpr std::string_view fn = "http_response.send";
  if (auto st = stdlib::WantArgs(ctx, fn, args, 1, 1); !st.ok()) return st.error();
  // The body is built in full before Send is tried. A rendering error therefore leaves the record
  // unsent, and a second send still does the rendering before it is refused.
  auto body = ResponseBody(ctx, r, args[0]);
  if (!body.ok()) return body.error();
  if (!r.Send(std::move(*body), "")) return Sent(ctx, fn);
  return self;
}

base::Result<Value> DocumentMethod(const Context& ctx, const Value& self, Response& r, Args args) {
  constexpr std::string_view fn = "http_response.document";
  if (auto st = stdlib::WantArgs(ctx, fn, args, 1, 1); !st.ok()) return st.error();
  // Checked here because ResponseBody would also accept plain text. Past this point its own
  // errors, which name http_response.send, cannot come up for this method.
  const runtime::Instance* doc = args[0].AsInstance();
  if (doc == nullptr || doc->ClassName != "html_document") {
    return ctx.Errorf(
        "http_response.document bir html_document bekler, %s verildi; metin gondermek icin "
        "$res.send(...) kullanin",
        args[0].Type().String());
  }
  auto body = ResponseBody(ctx, r, args[0]);
  if (!body.ok()) return body.error();
  if (!r.Send(std::move(*body), "")) return Sent(ctx, fn);
  return self;
}

base::Result<Value> JSONMethod(const Context& ctx, const Value& self, Response& r, Args args) {
  constexpr std::string_view fn = "http_response.json";
  if (auto st = stdlib::WantArgs(ctx, fn, args, 1, 1); !st.ok()) return st.error();
  // Encoded into a local string, so a value that fails halfway leaves no partial body in the
  // record.
  std::string text;
  if (auto st = stdlib::EncodeJSON(ctx, text, args[0]); !st.ok()) return st.error();
  if (!r.Send(std::move(text), std::string(kJSONType))) return Sent(ctx, fn);
  return self;
}

base::Result<Value> StatusMethod(const Context& ctx, const Value& self, Response& r, Args args) {
  constexpr std::string_view fn = "http_response.status";
  if (auto st = stdlib::WantArgs(ctx, fn, args, 1, 1); !st.ok()) return st.error();
  auto code = stdlib::ArgInt(ctx, fn, args, 0);
  if (!code.ok()) return code.error();
  // Both ends are allowed: 100 and 599 pass, 99 and 600 are refused. There is no check for a sent
  // body, so the status can still change after send.
  if (*code < 100 || *code > 599) {
    return ctx.Errorf("http_response.status: gecersiz durum kodu %d (100-599)", *code);
  }
  r.SetStatus(*code);
  return self;
}

// All checks run before the first write, so a refused target or code leaves Location and status
// untouched.
base::Result<Value> RedirectMethod(const Context& ctx, const Value& self, Response& r, Args args) {
  constexpr std::string_view fn = "http_response.redirect";
  if (auto st = stdlib::WantArgs(ctx, fn, args, 1, 2); !st.ok()) return st.error();
  auto target = stdlib::ArgText(ctx, fn, args, 0);
  if (!target.ok()) return target.error();
  // Trimming serves this test only; Location later gets the target with its outer spaces.
  if (base::TrimSpace(*target).empty()) {
    return ctx.Errorf("http_response.redirect: hedef adres bos olamaz");
  }
  int64_t code = 302;
  if (args.size() == 2) {
    auto c = stdlib::ArgInt(ctx, fn, args, 1);
    if (!c.ok()) return c.error();
    code = *c;
  }
  if (code < 300 || code > 399) {
    return ctx.Errorf(
        "http_response.redirect: yonlendirme kodu 300-399 arasinda olmalidir, %d "
        "verildi",
        code);
  }
  // Tested ahead of the control character loop, which would catch these two as well, so that a
  // line break gets its own message.
  if (target->find_first_of("\r\n") != std::string_view::npos) {
    return ctx.Errorf("http_response.redirect: adres satir sonu iceremez");
  }
  // Browsers drop tabs from a location and read a backslash as a slash: "/\t/evil.com" and
  // "/\\evil.com" would leave the site while looking like local paths.
  for (const char c : *target) {
    // The cast matters where char is signed: a UTF-8 byte such as 0xC5 would be -59 there, below
    // 0x20, and every non-ASCII address would be refused.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      return ctx.Errorf("http_response.redirect: adres kontrol karakteri iceremez");
    }
  }
  const auto slash = [](char c) { return c == '/' || c == '\\'; };
  if (target->size() >= 2 && slash((*target)[0]) && slash((*target)[1]) &&
      !target->starts_with("//")) {
    return ctx.Errorf(
        "http_response.redirect: adresin basindaki ters bolu baska bir siteye goturur");
  }
  // Location and status go in before Send marks the record as sent, so whoever sees sent as true
  // for this redirect finds both in place.
  r.SetHeader("Location", std::string(*target));
  r.SetStatus(code);
  if (!r.Send("", "")) return Sent(ctx, fn);
  return self;
}

base::Result<Value> HeaderMethod(const Context& ctx, const Value& self, Response& r, Args args) {
  constexpr std::string_view fn = "http_response.header";
  if (auto st = stdlib::WantArgs(ctx, fn, args, 2, 2); !st.ok()) return st.error();
  auto name = stdlib::ArgText(ctx, fn, args, 0);
  if (!name.ok()) return name.error();
  auto value = stdlib::ArgText(ctx, fn, args, 1);
  if (!value.ok()) return value.error();
  r.SetHeader(*name, std::string(*value));
  return self;
}

// One row per script method. The table in NewResponseInstance keeps pointers to these rows, so
// they need static storage.
struct MethodEntry {
  std::string_view name;
  std::string_view full_name;  // as messages print it
  Method fn;
};
// The size is written out: adding a row means raising it, and a size larger than the list would
// leave rows with an empty name and a null fn.
constexpr std::array<MethodEntry, 7> kMethods = {{
    {"cookie", "http_response.cookie", CookieMethod},
    {"send", "http_response.send", SendMethod},
    {"document", "http_response.document", DocumentMethod},
    {"json", "http_response.json", JSONMethod},
    {"status", "http_response.status", StatusMethod},
    {"redirect", "http_response.redirect", RedirectMethod},
    {"header", "http_response.header", HeaderMethod},
}};

}  // namespace

void Response::SetLayout(std::string layout) {
  std::lock_guard lock(mu_);
  layout_ = std::move(layout);
}

std::string Response::LayoutFile() const {
  std::lock_guard lock(mu_);
  return layout_;
}

// Test and set happen under one lock, so of two concurrent calls exactly one returns true. A
// refused call leaves the stored body and content type alone.
bool Response::Send(std::string body, std::string content_type) {
  std::lock_guard lock(mu_);
  if (sent_) return false;
  sent_ = true;
  body_ = std::move(body);
  content_type_ = std::move(content_type);
  return true;
}

void Response::SetStatus(int64_t status) {
  std::lock_guard lock(mu_);
  status_ = status;
}

// Copies all four fields under one lock, so they belong to the same moment. Headers and cookies
// are not part of it; WriteTo hands those over.
Response::Result Response::Read() const {
  std::lock_guard lock(mu_);
  return Result{body_, status_, content_type_, sent_};
}

void Response::SetCookie(OutgoingCookie cookie) {
  std::lock_guard lock(mu_);
  for (OutgoingCookie& c : cookies_) {
    if (c.name == cookie.name) {
      c = std::move(cookie);
      // Returning here keeps the moved-from cookie from being appended below.
      return;
    }
  }
  cookies_.push_back(std::move(cookie));
}

// The key is made canonical first, so two spellings of one name that differ in case share an entry
// and the later value replaces the earlier.
void Response::SetHeader(std::string_view name, std::string value) {
  std::lock_guard lock(mu_);
  std::vector<std::string>& values = headers_[httpserver::CanonicalHeaderKey(name)];
  values.clear();
  values.push_back(std::move(value));
}

void Response::WriteTo(httpserver::Header& out) const {
  std::lock_guard lock(mu_);
  for (const auto& [name, values] : headers_) {
    for (const std::string& v : values) out.Add(name, v);
  }
  for (const OutgoingCookie& c : cookies_) {
    std::string line = SetCookieLine(c);
    // An empty line means the cookie could not be written, as with the name "bad name"; it is left
    // out without an error.
    if (!line.empty()) out.Add("Set-Cookie", std::move(line));
  }
}

Value NewResponseInstance(std::shared_ptr<Response> record) {
  runtime::Ref<runtime::Instance> obj = runtime::NewInstance("http_response");
  const Value self(obj);
  obj->SetExtra(std::make_shared<ResponseHandle>(ResponseHandle{std::move(record)}));
  // Waiting until a script reads one as a value; the record rides on the receiver.
  static const runtime::MethodTable::Shared kShared([](runtime::MethodTable& t) {
    t.reserve(kMethods.size());
    for (const MethodEntry& m : kMethods) {
      // Capturing the address of m is sound because m refers to an element of kMethods, which
      // outlives the loop.
      t.SetLazy(m.name, runtime::StaticName{m.full_name},
                runtime::BoundFn([entry = &m](const Context& ctx, const Value& bound,
                                              Args args) -> base::Result<Value> {
                  const runtime::Instance* receiver = bound.AsInstance();
                  const ResponseHandle* h = receiver ? receiver->Extra<ResponseHandle>() : nullptr;
                  if (h == nullptr) {
                    return ctx.Errorf("%s: yanit nesnesi kapandi", entry->full_name);
                  }
                  return entry->fn(ctx, bound, *h->record, args);
                }));
    }
  });
  obj->Methods.Share(kShared);
  return self;
}

// Looks the name up exactly as given, unlike SetHeader, which converts it. The map's std::less<>
// allows this without building a std::string.
bool Response::HasHeader(std::string_view name) const {
  std::lock_guard lock(mu_);
  return headers_.contains(name);
}

void Response::EditHeader(std::string_view name,
                          const std::function<std::string(std::string_view)>& edit) {
  std::lock_guard lock(mu_);
  auto it = headers_.find(name);
  if (it == headers_.end()) return;
  // edit runs while mu_ is held, and the mutex is not recursive, so it must not call back into
  // this record.
  for (std::string& value : it->second) value = edit(value);
}

void Response::FixLayout() {
  std::lock_guard lock(mu_);
  layout_fixed_ = true;
}

bool Response::LayoutFixed() const {
  std::lock_guard lock(mu_);
  return layout_fixed_;
}

void Response::SetMaybeStatic(bool maybe) {
  std::lock_guard lock(mu_);
  maybe_static_ = maybe;
}

bool Response::MaybeStatic() const {
  std::lock_guard lock(mu_);
  return maybe_static_;
}

void Response::Defer(std::function<base::Status()> work) {
  std::lock_guard lock(mu_);
  deferred_.push_back(std::move(work));
}

// Swapping the list out makes each piece of work run at most once. Work deferred meanwhile lands
// in the fresh list and waits for another call. After an error the rest of the swapped list is
// dropped, not put back.
base::Status Response::RunDeferred() {
  std::vector<std::function<base::Status()>> work;
  {
    std::lock_guard lock(mu_);
    work.swap(deferred_);
  }
  // Run without the lock: the work writes cookies into this record.
  for (const auto& w : work) {
    if (auto st = w(); !st.ok()) return st;
  }
  return {};
}

// The class name is tested before the extra data is read, so instances of other classes give null.
std::shared_ptr<Response> ResponseRecordOf(const Value& response) {
  const runtime::Instance* obj = response.AsInstance();
  if (obj == nullptr || obj->ClassName != "http_response") return nullptr;
  const ResponseHandle* h = obj->Extra<ResponseHandle>();
  return h ? h->record : nullptr;
}

void AttachResponse(const Value& value, std::shared_ptr<Response> record) {
  runtime::Instance* obj = value.AsInstance();
  // A value that is not an instance is skipped silently, and no response object is made.
  if (obj == nullptr) return;
  obj->Fields->Set("response", NewResponseInstance(std::move(record)));
}

// Instances come first, and only html_document is rendered, with the layout set at that moment.
// Arrays and objects are refused, text passes unchanged, and what remains, such as the number 5,
// becomes its display form.
base::Result<std::string> ResponseBody(const Context& ctx, const Response& record,
                                       const Value& value) {
  if (const runtime::Instance* obj = value.AsInstance()) {
    if (obj->ClassName != "html_document") {
      return ctx.Errorf(
          "http_response.send bir %s nesnesini gonderemez; html_document ya da metin "
          "bekleniyordu",
          obj->ClassName);
    }
    return page::RenderPage(ctx, value, record.LayoutFile());
  }
  if (value.is(ValueKind::Array) || value.is(ValueKind::Object)) {
    return ctx.Errorf(
        "http_response.send %s gonderemez; JSON icin $res.json(...), HTML icin bir "
        "html_document ya da metin verin",
        value.Type().String());
  }
  if (IsText(value)) return std::string(value.text());
  return value.Display();
}

}  // namespace tavik::http

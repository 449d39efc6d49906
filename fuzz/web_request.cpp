// Raw request bytes from a client through the real server: its HTTP parser, then the request
// value built from what it read (path, query, headers, cookies, forms) and the one path that
// every matcher reads. Nothing may crash or hang, every answer must be HTTP, and the request
// value must hold what its readers rely on. The server runs once, in this process, on a loopback
// port; each input is one connection that the client half-closes after sending.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "http/form.h"
#include "http/request.h"
#include "router/pattern.h"
#include "runtime/heap.h"
#include "runtime/instance.h"
#include "runtime/object.h"
#include "served.h"

namespace {

namespace hs = tavik::httpserver;
using tavik::runtime::Value;
using tavik::runtime::ValueKind;

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "request value: %s\n", what);
  std::abort();
}

const Value& Field(const Value& request, std::string_view name) {
  const Value* v = request.AsInstance()->Fields->Get(name);
  Check(v != nullptr, "a field is missing");
  return *v;
}

// An object of texts, at most `max_entries`; query and form names ascend strictly, header names
// are lower case (and follow their canonical forms' order, which lowering may change).
void CheckTable(const Value& v, size_t max_entries, bool header_names) {
  const tavik::runtime::Object* o = v.AsObject();
  Check(o != nullptr, "a table is an object");
  Check(o->Entries().size() <= max_entries, "a table keeps at most its cap");
  const std::string* last = nullptr;
  for (const auto& [name, value] : o->Entries()) {
    Check(value.is(ValueKind::Str), "table values are texts");
    if (last != nullptr && !header_names) Check(*last < name, "names ascend");
    last = &name;
    if (header_names) {
      for (const char ch : name) Check(ch < 'A' || ch > 'Z', "header names are lower case");
    }
  }
}

void CheckRequestValue(const hs::Request& r, const Value& v) {
  Check(Field(v, "method").text() == r.method, "method as received");
  const Value& path = Field(v, "path");
  Check(path.is(ValueKind::Str), "path is a text");
  const std::string canonical = tavik::router::CanonicalPath(path.text());
  Check(canonical.front() == '/' && tavik::router::CanonicalPath(canonical) == canonical,
        "the path every matcher reads is canonical");
  CheckTable(Field(v, "query"), tavik::http::kMaxFormFields, false);
  CheckTable(Field(v, "headers"), SIZE_MAX, true);
  Check(Field(v, "headers").AsObject()->Get("host") == nullptr, "the Host line is not a header");
  CheckTable(Field(v, "form_data"), tavik::http::kMaxFormFields, false);
  const tavik::runtime::Object* cookies = Field(v, "cookies").AsObject();
  Check(cookies != nullptr, "cookies are an object");
  for (const auto& [name, value] : cookies->Entries()) {
    Check(value.is(ValueKind::Str), "cookie values are texts");
    Check(!name.empty(), "cookie names are not empty");
  }
  const std::string_view body = Field(v, "body").text();
  Check(body.size() <= (size_t{10} << 20), "the body is cut at 10 MiB");
  Check(std::string_view(r.body).starts_with(body), "the body is what was read");
  Check(Field(v, "files").AsObject() != nullptr, "files are an object");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto& served = tavik::fuzzing::Served::Get([](hs::Request& r) {
    tavik::runtime::Heap heap;
    const tavik::runtime::HeapScope scope(&heap);
    CheckRequestValue(r, tavik::http::RequestValue(r));
  });
  (void)served.RoundTrip(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}

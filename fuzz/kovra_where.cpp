// A client's JSON reaches the Kovra builder's `where` as a decoded value: under a key the
// program wrote, as the whole condition object, and under an operator the program wrote. Each
// value sent must become placeholders only, never operators or text of the statement: the
// written text must be exactly the one the program's own shape gives.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "kovraconn/handle.h"
#include "kovraconn/query.h"
#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/object.h"
#include "stdlib/json.h"

namespace {

namespace k = tavik::kovraconn;
namespace rt = tavik::runtime;

void Check(bool ok, const char* what, const std::string& text) {
  if (ok) return;
  std::fprintf(stderr, "where wrote a client's value wrongly: %s\n%s\n", what, text.c_str());
  std::abort();
}

std::string Placeholders(size_t from, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += ", ";
    out += '$' + std::to_string(from + i);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto decoded = tavik::stdlib::DecodeJSON(in);
  if (!decoded) return 0;
  const rt::Context ctx(std::make_shared<rt::ContextData>());
  const rt::Value& v = *decoded;
  const size_t base = size % 5;  // earlier steps' parameters

  // where({pin: value}): one placeholder, unless a list (refused outside an operator).
  auto by_key = rt::NewObject();
  by_key->Set("pin", v);
  auto w = k::WriteWhere(ctx, *by_key, base);
  if (v.AsArray()) {
    Check(!w, "a list under a plain key was accepted", w ? w->text : "");
  } else {
    Check(w.ok(), "a plain key's value was refused", "");
    Check(w->text == "{'pin': " + Placeholders(base + 1, 1) + "}", "pin", w->text);
    Check(w->params.size() == 1, "pin parameters", w->text);
  }

  // where({pin: {eq: value}}) and where({pin: {in: value}}): the program's operator only.
  auto eq = rt::NewObject();
  eq->Set("eq", v);
  auto op = rt::NewObject();
  op->Set("pin", rt::Value(eq));
  w = k::WriteWhere(ctx, *op, base);
  const size_t n = v.AsArray() ? v.AsArray()->Items.size() : 1;
  const std::string inner =
      v.AsArray() ? "[" + Placeholders(base + 1, n) + "]" : Placeholders(base + 1, 1);
  Check(w.ok(), "a value under the program's operator was refused", "");
  Check(w->text == "{'pin': {'eq': " + inner + "}}", "operator", w->text);
  Check(w->params.size() == n, "operator parameters", w->text);

  // where(value) for a decoded object: its keys are fields, each value one placeholder.
  if (const rt::Object* whole = v.AsObject()) {
    w = k::WriteWhere(ctx, *whole, base);
    bool has_list = false;
    std::string want = "{";
    size_t i = 0;
    for (const auto& [key, value] : whole->Entries()) {
      if (value.AsArray()) has_list = true;
      if (i > 0) want += ", ";
      want += k::KovqlString(key) + ": " + Placeholders(base + 1 + i, 1);
      ++i;
    }
    want += "}";
    if (has_list) {
      Check(!w, "a list at the top of a decoded condition was accepted", w ? w->text : "");
    } else {
      Check(w.ok(), "a decoded condition was refused", "");
      Check(w->text == want, "whole", w->text);
      Check(w->params.size() == whole->Len(), "whole parameters", w->text);
    }
  }
  return 0;
}

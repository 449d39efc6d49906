#pragma once

#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/func.h"
#include "runtime/module.h"
#include "runtime/value.h"

namespace tavik::stdlib::testing {

// A context without an interpreter, writing to a text buffer; for calling natives directly.
struct FakeRun {
  explicit FakeRun(std::string mode = "") {
    auto d = std::make_shared<runtime::ContextData>();
    d->out = &out;
    d->err = &err;
    d->mode = runtime::Mode(std::move(mode));
    data = std::move(d);
  }
  runtime::Context Context() const { return runtime::Context(data); }

  std::ostringstream out;
  std::ostringstream err;
  std::shared_ptr<const runtime::ContextData> data;
};

// The message of a script error, or "<ok>".
inline std::string MessageOf(const base::Error& err) {
  if (!err) return "<ok>";
  const runtime::ScriptError* s = runtime::AsScriptError(err);
  return s ? s->msg : "<not a script error: " + err.Message() + ">";
}

// Calls member `name` of module `m` (a Native) with `args`.
inline base::Result<runtime::Value> CallMember(const runtime::Module& m, std::string_view name,
                                               const runtime::Context& ctx,
                                               std::vector<runtime::Value> args) {
  auto it = m.Members.find(name);
  if (it == m.Members.end() || !it->second.AsNative()) {
    return base::Error("no native member " + std::string(name));
  }
  return it->second.AsNative()->Fn(ctx, args);
}

// The display of a result, its type after a colon ("3:int8"), or "ERR " and the message.
inline std::string Show(const base::Result<runtime::Value>& r) {
  if (!r) return "ERR " + MessageOf(r.error());
  return r->Display() + ":" + r->Type().String();
}

}  // namespace tavik::stdlib::testing

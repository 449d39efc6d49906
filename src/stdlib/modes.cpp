/*
 * Answers questions about the run's mode, reading it from the Context passed with the call, so the
 * functions keep no state of their own. Production is the one special case: a mode that is not
 * production counts as development.
 */
#include "stdlib/modes.h"

#include "stdlib/args.h"

namespace tavik::stdlib {

namespace {

using runtime::Value;

base::Result<Value> IsProduction(const Context& ctx, Args args) {
  if (auto st = WantArgs(ctx, "modes.is_production", args, 0, 0); !st) return st.error();
  return Value::Bool(ctx.Mode().IsProduction());
}

base::Result<Value> IsDevelopment(const Context& ctx, Args args) {
  if (auto st = WantArgs(ctx, "modes.is_development", args, 0, 0); !st) return st.error();
  return Value::Bool(!ctx.Mode().IsProduction());
}

}  // namespace

runtime::Ref<runtime::Module> ModesModule() {
  auto m = runtime::NewModule("modes");
  m->Members["development"] = runtime::NewStr("development");
  m->Members["production"] = runtime::NewStr("production");
  // A getter, because the name is known only from the Context at access time; the Members are
  // fixed when the module is built.
  m->Getters["current"] = [](const Context& ctx) -> base::Result<Value> {
    return runtime::NewStr(ctx.Mode().String());
  };
  m->Members["is_production"] = Value(runtime::NewNative("modes.is_production", IsProduction));
  m->Members["is_development"] = Value(runtime::NewNative("modes.is_development", IsDevelopment));
  return m;
}

}  // namespace tavik::stdlib

#pragma once

// A small stand-in for the library's module registry, for the interpreter's own tests (header
// only; not part of the library): a callable `out` module whose call and `out.line` print the
// arguments joined by blanks, a factory module `counter` (a new value per run), a `probe` module
// (clean-ups, callbacks, errors with a kind, a getter, a setter, includes), a global `answer`,
// and a library class `Box`.

#include <map>
#include <memory>
#include <string>

#include "runtime/context.h"
#include "runtime/freeze.h"
#include "runtime/instance.h"
#include "runtime/module.h"
#include "runtime/provider.h"

namespace tavik::runtime::testing {

inline std::string JoinDisplays(Args args) {
  std::string line;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) line += ' ';
    args[i].AppendDisplay(line);
  }
  return line;
}

class TestProvider final : public Provider {
 public:
  TestProvider() {
    Ref<runtime::Module> out = NewModule("out");
    auto line = [](const Context& ctx, Args args) -> base::Result<Value> {
      ctx.Out() << JoinDisplays(args) << '\n';
      return Value::Null();
    };
    out->Call = line;
    out->Members["line"] = NewNative("out.line", line);
    out->Members["write"] = NewNative("out.write", [](const Context& ctx, Args args) {
      ctx.Out() << JoinDisplays(args);
      return base::Result<Value>(Value::Null());
    });
    out_ = Value(out);

    Ref<runtime::Module> probe = NewModule("probe");
    // probe.close("x") registers a clean-up that prints "closed x".
    probe->Members["close"] = NewNative("probe.close", [](const Context& ctx, Args args) {
      std::ostream* stream = &ctx.Out();
      const std::string name = JoinDisplays(args);
      ctx.OnClose([stream, name] { *stream << "closed " << name << '\n'; });
      return base::Result<Value>(Value::Null());
    });
    // probe.call(f, args...) calls f back through the Context.
    probe->Members["call"] = NewNative("probe.call", [](const Context& ctx, Args args) {
      if (args.empty()) return base::Result<Value>(ctx.Errorf("probe.call bir fonksiyon ister"));
      return ctx.Call(args[0], args.subspan(1));
    });
    probe->Members["fail"] = NewNative("probe.fail", [](const Context& ctx, Args args) {
      return base::Result<Value>(KindErrorf(ctx.Pos(), "NotFound", "%s", JoinDisplays(args)));
    });
    // probe.oops() fails with a plain error, not a script error.
    probe->Members["oops"] = NewNative("probe.oops", [](const Context&, Args) {
      return base::Result<Value>(base::Error("duz hata"));
    });
    // probe.freeze(v) freezes v as shared services do, and gives it back.
    probe->Members["freeze"] = NewNative("probe.freeze", [](const Context&, Args args) {
      const Value v = args.empty() ? Value::Null() : args[0];
      FreezeValue(v);
      return base::Result<Value>(v);
    });
    probe->Getters["mode"] = [](const Context& ctx) -> base::Result<Value> {
      return NewStr(ctx.Mode().String());
    };
    probe->Getters["rendering"] = [](const Context& ctx) -> base::Result<Value> {
      return Value::Bool(ctx.RenderPass());
    };
    // probe.include("file") runs a file of the working directory in a child interpreter.
    probe->Members["include"] = NewNative("probe.include", [](const Context& ctx, Args args) {
      auto env = ctx.Include(ctx.Cwd() + "/" + JoinDisplays(args));
      if (!env.ok()) return base::Result<Value>(env.error());
      return base::Result<Value>(Value::Null());
    });
    probe->Setters["level"] = [](const Context& ctx, const Value& v) -> base::Status {
      ctx.Out() << "level=" << v.Display() << '\n';
      return {};
    };
    probe_ = Value(probe);
    globals_["answer"] = NewInt(42);
  }

  base::Result<Value> Construct(const Context& ctx, std::string_view class_name,
                                Args args) override {
    if (class_name != "Box")
      return ctx.Errorf("bilinmeyen sinif: %q (kayitli siniflar: Box)", class_name);
    Ref<Instance> box = NewInstance("Box");
    box->Fields->Set("value", args.empty() ? Value::Null() : args[0]);
    return Value(box);
  }
  const GlobalTable& Globals() override { return globals_; }
  std::optional<Value> Module(std::string_view name) override {
    if (name == "out") return out_;
    if (name == "probe") return probe_;
    if (name == "counter") {
      // A factory: a new module value for every run that asks.
      Ref<runtime::Module> counter = NewModule("counter");
      counter->Members["count"] = NewInt(0);
      return Value(counter);
    }
    if (name == "json") return Value(NewModule("json"));
    return std::nullopt;
  }
  std::vector<std::string> ModuleNames() override { return {"counter", "json", "out", "probe"}; }

 private:
  Value out_;
  Value probe_;
  GlobalTable globals_;
};

}  // namespace tavik::runtime::testing

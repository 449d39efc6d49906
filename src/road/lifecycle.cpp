#include "road/lifecycle.h"

#include <ostream>

#include "base/format.h"
#include "runtime/request_stop.h"
#include "stdlib/args.h"

namespace tavik::road {

void Lifecycle::Add(Kind kind, runtime::Value hook) {
  List& list = ListOf(kind);
  std::lock_guard lock(mu_);
  list.hooks.push_back(std::make_unique<runtime::Value>(std::move(hook)));
  // Released after the hook is in place: a firing that sees the count sees the hook.
  list.count.store(list.hooks.size(), std::memory_order_release);
}

void Lifecycle::Fire(const runtime::Context& ctx, Kind kind, const runtime::Value& request,
                     std::stop_token stop) {
  List& list = ListOf(kind);
  // The hooks added before this firing began, and only those.
  const size_t count = list.count.load(std::memory_order_acquire);
  if (count == 0) return;
  const runtime::RequestStopScope under(std::move(stop));
  const std::string_view name = kind == Kind::kStarting ? "request_starting" : "response_completed";
  for (size_t i = 0; i < count; ++i) {
    const runtime::Value* hook;
    {
      // An append may be moving the list meanwhile; the hook itself stays put.
      std::lock_guard lock(mu_);
      hook = list.hooks[i].get();
    }
    // A script function without parameters is called without the request value.
    auto r = ctx.CallTrimmed(*hook, std::span<const runtime::Value>(&request, 1));
    if (!r.ok()) {
      const std::string line =
          base::Sprintf("[tavik] %s kancasi hata verdi: %v\n", name, r.error());
      ctx.Err().write(line.data(), static_cast<std::streamsize>(line.size()));
      ctx.Err().flush();
    }
  }
}

base::Result<runtime::Value> AddHook(const runtime::Context& ctx, std::string_view name,
                                     Lifecycle& life, Lifecycle::Kind kind,
                                     const runtime::Value& server, runtime::Args args) {
  if (auto st = stdlib::WantArgs(ctx, name, args, 1, 1); !st.ok()) return st.error();
  if (!runtime::IsCallable(args[0])) {
    return ctx.Errorf("%s bir fonksiyon bekler, %s verildi", name, args[0].Type().String());
  }
  life.Add(kind, args[0]);
  return server;
}

}  // namespace tavik::road

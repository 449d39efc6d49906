#pragma once

// Test support: runs script text as a whole program or as one request's run, with the standard
// registry plus a factory module `app` standing for a server's shared members (globals,
// services, request) and two test natives: tick() counts calls process-wide, nap(ms) sleeps.
// Header-only; included by test binaries alone.

#include <atomic>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "interp/blocking.h"
#include "interp/interp.h"
#include "parser/parser.h"
#include "runtime/instance.h"
#include "runtime/module.h"
#include "stdlib/globals.h"
#include "stdlib/registry.h"
#include "stdlib/services.h"

namespace tavik::stdlib::testing {

inline std::atomic<int64_t>& Ticks() {
  static std::atomic<int64_t> ticks{0};
  return ticks;
}

inline std::unique_ptr<Registry> AppRegistry() {
  std::unique_ptr<Registry> r = Default();
  r->RegisterModuleFactory("app", [] {
    auto m = runtime::NewModule("app");
    m->Members["globals"] = NewGlobalsCollection();
    m->Members["services"] = NewServicesCollection();
    m->Members["request"] = NewAppRequest();
    return runtime::Value(m);
  });
  runtime::HeapScope no_run(nullptr);
  r->RegisterGlobal("tick", runtime::Value(runtime::NewNative(
                                "tick", [](const runtime::Context&, runtime::Args) {
                                  return base::Result<runtime::Value>(
                                      runtime::NewInt(++Ticks()));
                                })));
  r->RegisterGlobal("nap", runtime::Value(runtime::NewNative(
                               "nap", [](const runtime::Context&, runtime::Args args) {
                                 interp::BlockingScope napping;
                                 std::this_thread::sleep_for(
                                     std::chrono::milliseconds(args[0].int_value()));
                                 return base::Result<runtime::Value>(runtime::Value::Null());
                               })));
  return r;
}

// Runs `source` (a whole program) and returns what it printed, then "error: <message>" when it
// failed. With `as_request` the run serves a request (it gets a request value of its own).
inline std::string RunApp(Registry& registry, std::string_view source, bool as_request = false) {
  std::ostringstream out;
  parser::ParseResult parsed = parser::Parse("app.tavik", source);
  if (!parsed.errors.empty()) return "parse error: " + parsed.errors[0].Message();
  interp::Options o;
  o.out = &out;
  o.err = &out;
  o.provider = &registry;
  o.file = "app.tavik";
  if (as_request) o.request = runtime::Value(runtime::NewInstance("request"));
  std::shared_ptr<interp::Interp> in = interp::New(std::move(o));
  if (auto st = in->Run(parsed.program); !st) {
    const runtime::ScriptError* e = runtime::AsScriptError(st.error());
    out << "error: " << (e ? e->msg : st.error().Message()) << '\n';
  }
  in->RunCleanups();
  return out.str();
}

}  // namespace tavik::stdlib::testing

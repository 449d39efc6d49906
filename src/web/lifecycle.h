#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "runtime/context.h"
#include "runtime/value.h"

namespace tavik::web {

// The request_starting and response_completed hooks of one http_server object. Hooks run in
// the first run's interpreter, which every request shares, so firings run one at a time under
// the call lock; the list lock only guards appending and finding a hook by position, and the
// two locks are never held together. A list's length is also kept in an atomic count, so that
// firing a list that has no hooks (nearly every server) takes no lock at all.
class Lifecycle {
 public:
  enum class Kind { kStarting, kCompleted };

  void Add(Kind kind, runtime::Value hook);
  // Calls the hooks added so far, in order; a failing hook is reported on the error stream and
  // the others still run. A hook added meanwhile runs from the next firing on.
  void Fire(const runtime::Context& ctx, Kind kind, const runtime::Value& request);

 private:
  struct List {
    // Hooks stay where they are once added, so a firing reads them by position without copying
    // the values (whose counts belong to the first run). Empty, the list allocates nothing: a
    // server object is made by every run, and nearly all have no hooks.
    std::vector<std::unique_ptr<runtime::Value>> hooks;
    std::atomic<size_t> count = 0;  // hooks.size(), stored after each append
  };
  List& ListOf(Kind kind) { return kind == Kind::kStarting ? starting_ : completed_; }

  std::mutex mu_;  // the list lock
  List starting_;
  List completed_;
  std::mutex call_mu_;  // the call lock
};

// request_starting or response_completed: one callable argument, appended to the hooks.
base::Result<runtime::Value> AddHook(const runtime::Context& ctx, std::string_view name,
                                     Lifecycle& life, Lifecycle::Kind kind,
                                     const runtime::Value& server, runtime::Args args);

}  // namespace tavik::web

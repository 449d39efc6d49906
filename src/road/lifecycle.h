#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "runtime/context.h"
#include "runtime/value.h"

namespace tavik::road {

// The request_starting and response_completed hooks of one http_server object. Hooks run in
// the first run's interpreter, which every request shares; its run lock lets requests take
// turns in it (a hook that pauses or loops lets the others in), so firings for different
// requests are not serialised, and each firing ends with its request's stop (time limit, stop
// deadline). The list lock only guards appending and finding a hook by position. A list's
// length is also kept in an atomic count, so that firing a list that has no hooks (nearly
// every server) takes no lock at all.
class Lifecycle {
 public:
  enum class Kind { kStarting, kCompleted };

  void Add(Kind kind, runtime::Value hook);
  // Calls the hooks added so far, in order, until `stop` (the request's) is requested; a failing
  // hook is reported on the error stream and the others still run. A hook added meanwhile runs
  // from the next firing on.
  void Fire(const runtime::Context& ctx, Kind kind, const runtime::Value& request,
            std::stop_token stop);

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
};

// request_starting or response_completed: one callable argument, appended to the hooks.
base::Result<runtime::Value> AddHook(const runtime::Context& ctx, std::string_view name,
                                     Lifecycle& life, Lifecycle::Kind kind,
                                     const runtime::Value& server, runtime::Args args);

}  // namespace tavik::road

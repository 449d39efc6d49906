#pragma once

#include <stop_token>

#include "runtime/memory_budget.h"

namespace tavik::runtime {

// While it lives, the calling thread serves one request: code of any run that the thread
// executes for it (a lifecycle hook of the first run, a method of a shared service, the
// request's own re-run) ends when `stop` is requested, as it does with its run's own stop, and
// pauses wake for it; the arrays and objects it makes count against a budget of its own
// (memory_budget.h). Scopes nest; the innermost one holds.
class RequestStopScope {
 public:
  explicit RequestStopScope(std::stop_token stop);
  ~RequestStopScope();
  RequestStopScope(const RequestStopScope&) = delete;
  RequestStopScope& operator=(const RequestStopScope&) = delete;

 private:
  std::stop_token outer_;
  MemoryBudgetScope budget_;
};

// The stop of the request the calling thread serves; a token that never fires when none.
const std::stop_token& RequestStop();

}  // namespace tavik::runtime

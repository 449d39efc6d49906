/*
 * Keeps the calling thread's stop token in a thread-local slot, which scopes fill and put back in
 * reverse order of nesting.
 */
#include "runtime/request_stop.h"

#include <utility>

namespace tavik::runtime {

namespace {
thread_local std::stop_token t_request_stop;
}  // namespace

RequestStopScope::RequestStopScope(std::stop_token stop)
    : outer_(std::exchange(t_request_stop, std::move(stop))) {}

RequestStopScope::~RequestStopScope() { t_request_stop = std::move(outer_); }

const std::stop_token& RequestStop() { return t_request_stop; }

}  // namespace tavik::runtime

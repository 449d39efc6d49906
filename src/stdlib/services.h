#pragma once

#include <chrono>

#include "runtime/value.h"

namespace tavik::stdlib {

// The `services` member of an `http_server` object (class "http_server_services"): values
// built once per run and shared by every request (`once`, `set`, `get`, `has`, `delete`).
// Made anew for every `http_server` object; all of them work on the one process registry.
runtime::Value NewServicesCollection();

// Empties the process-wide service registry, then runs the clean-ups of every entry it held
// (each entry's last registered first), outside the registry's lock, lets the interpreters that
// made the values give up their hold on them (interp::OwnerHold) and frees what of the values
// only holds itself (runtime::CollectShared). Errors are not reported. The host calls it at the
// end of every run, when no request is being served.
void CloseServices();

// How long a caller waits for a build or computation that another request is running (a cycle
// through two requests would otherwise wait forever). Two minutes unless a test shortens it.
std::chrono::milliseconds SharedWaitLimit();
void SetSharedWaitLimit(std::chrono::milliseconds limit);

}  // namespace tavik::stdlib

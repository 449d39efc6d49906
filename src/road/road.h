#pragma once

#include <memory>

#include "base/result.h"
#include "httpserver/document.h"
#include "road/lifecycle.h"
#include "road/static.h"
#include "runtime/context.h"
#include "runtime/env.h"

namespace tavik::road {

// What the request road needs of the run that called listen. Every request re-runs the
// program from this context; its hooks fire in it.
struct Road {
  runtime::Context first_run;
  std::shared_ptr<Lifecycle> lifecycle;
  // The first run's static mounts: a request under one may get a file, so work that only a
  // dynamic answer needs waits until the road knows (Response::Defer).
  std::shared_ptr<const StaticTable> static_table = nullptr;
};

// The document server's four functions for one served http_server.
void BeginRequest(const Road& road, httpserver::Request& r);
base::Result<httpserver::Rendered> RenderDynamic(const Road& road, httpserver::ResponseWriter& w,
                                                 httpserver::Request& r);
void EndRequest(const Road& road, httpserver::Request& r);
void ReportRequestError(const Road& road, const base::Error& err);

// The one http_server object bound in a re-run's global scope.
base::Result<runtime::Value> ServerIn(const runtime::Context& ctx, runtime::Env& globals);

}  // namespace tavik::road

#pragma once

#include <memory>

#include "base/result.h"
#include "httpserver/document.h"
#include "road/road.h"
#include "runtime/context.h"
#include "runtime/module.h"
#include "runtime/value.h"
#include "stdlib/registry.h"

namespace tavik::road {

// `new http_server([options])`: the object a web application configures and listens on.
base::Result<runtime::Value> NewHTTPServer(stdlib::Registry& registry, const runtime::Context& ctx,
                                           runtime::Args args);

// The document server's handlers for the request road of one served object, as listen gives
// them to its server.
httpserver::Handlers RoadHandlers(std::shared_ptr<Road> road);

// The ready module `http_server`: its one member default_port (3000).
runtime::Ref<runtime::Module> HTTPServerModule();

}  // namespace tavik::road

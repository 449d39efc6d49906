#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "router/path.h"
#include "runtime/context.h"
#include "runtime/instance.h"
#include "runtime/value.h"

namespace tavik::road {

// http_server.before(fn [, {paths, skip}]): adds a hook that runs before the request's page.
base::Result<runtime::Value> BeforeFn(const runtime::Context& ctx, const runtime::Value& server,
                                      runtime::Args args);

// How a before hook answered a request itself.
struct BeforeAnswer {
  std::string body;
  int status = 0;
  std::string content_type;
};

// Calls the server's before hooks that cover `path`, in registration order, until one sends a
// response or returns false. A server without hooks passes without looking at the request.
base::Result<std::optional<BeforeAnswer>> RunBefore(const runtime::Context& ctx,
                                                    const runtime::Value& server,
                                                    const runtime::Value& request,
                                                    const router::Path& path);

}  // namespace tavik::road

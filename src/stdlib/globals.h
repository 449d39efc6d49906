#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "runtime/context.h"
#include "runtime/value.h"

namespace tavik::stdlib {

// The `globals` member of an `http_server` object (class "http_server_globals"): values shared
// by every request of the process, kept as JSON text in one process-wide store, or under
// "tavik:global:<name>" in Redis when its field `provider` holds a redis object. Made anew for
// every `http_server` object; all of them work on the same store.
runtime::Value NewGlobalsCollection();

// The `request` member of an `http_server` object (class "http_server_request"): its field
// `globals` holds values for the current request only (see NewRequestGlobals).
runtime::Value NewAppRequest();

// Values of the current request, kept as they are in the hidden field " globals" of the request
// value; in a run that serves no request nothing is kept.
runtime::Value NewRequestGlobals();

// The JSON text of a value as globals and the cache store it; a refusal fails with
// "globals: deger saklanamadi: %v".
base::Result<std::string> GlobalEncode(const runtime::Context& ctx, const runtime::Value& v);

// The value of stored text: its first JSON value, or the text itself when it is not JSON.
runtime::Value GlobalDecode(std::string_view text);

}  // namespace tavik::stdlib

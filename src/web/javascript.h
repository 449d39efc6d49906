#pragma once

#include <string>
#include <string_view>

#include "runtime/value.h"

namespace tavik::web {

// The http_server_javascript collection: field `items` and the method `register`.
runtime::Value NewScriptCollection();

// The one page script element (runtime plus every registered block), or "" when none is.
std::string ScriptTag(const runtime::Value& server);

// `page` with the script element before its last "</body>" (at the end without one); unchanged
// when nothing is registered or the runtime is already in the page.
std::string InjectScripts(const runtime::Value& server, std::string page);

}  // namespace tavik::web

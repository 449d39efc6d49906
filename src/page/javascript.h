#pragma once

#include <string>
#include <string_view>

#include "runtime/value.h"

namespace tavik::page {

// The http_server_javascript collection: field `items` and the method `register`.
runtime::Value NewScriptCollection();

// The one page script element (runtime plus every block registered in the collection
// `scripts`), or "" when none is (or `scripts` is no collection).
std::string ScriptTag(const runtime::Value& scripts);

// `page` with the script element before its last "</body>" (at the end without one); unchanged
// when nothing is registered or the runtime is already in the page.
std::string InjectScripts(const runtime::Value& scripts, std::string page);

}  // namespace tavik::page

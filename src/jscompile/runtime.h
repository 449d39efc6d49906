#pragma once

#include <string_view>

namespace tavik::jscompile {

// The browser runtime script that installs window.tavik, which every compiled block talks to.
// Embedded at build time from runtime.js; the same bytes on every call.
std::string_view Runtime();

}  // namespace tavik::jscompile

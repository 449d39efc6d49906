#pragma once

#include <string>
#include <string_view>

namespace tavik::jscompile {

// The emitted name of a variable, parameter or function: `name` plus "_" when it is a JavaScript
// word or a name that the wrapper or page already uses ("class" -> "class_", "total" -> "total").
std::string JsName(std::string_view name);

// Whether a bare name may be written as it is: a wrapper local, the runtime alias, or one of the
// browser's own globals that blocks may use.
bool IsBrowserName(std::string_view name);

}  // namespace tavik::jscompile

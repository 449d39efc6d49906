#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace tavik::stdlib {

// Escapes `s` as a query component: letters, digits and - _ . ~ stay, a blank becomes "+",
// every other byte %XX with upper-case hexadecimal digits.
std::string QueryEscape(std::string_view s);
// Whether QueryEscape gives `s` back unchanged (every byte is one it keeps).
bool QueryEscapeKeeps(std::string_view s);
void AppendQueryEscaped(std::string& out, std::string_view s);

// Undoes QueryEscape: "+" is a blank, %XX that byte. A "%" without two hexadecimal digits fails
// with `invalid URL escape "%zz"` (the "%" and at most two following bytes).
base::Result<std::string> QueryUnescape(std::string_view s);

}  // namespace tavik::stdlib

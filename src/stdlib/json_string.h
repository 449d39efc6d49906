#pragma once

#include <string>
#include <string_view>

namespace tavik::stdlib {

// Appends `text` as one JSON string that is also safe inside an HTML script element: < > & and
// U+2028/U+2029 escaped, each byte that is not valid UTF-8 written as \ufffd.
void WriteJSONString(std::string& out, std::string_view text);

}  // namespace tavik::stdlib

#pragma once

#include <string>
#include <string_view>

namespace tavik::base {

// Double-quoted literal of `s`: \" and \\ escaped, \a \b \f \n \r \t \v for those controls,
// \xHH for other controls, DEL and invalid bytes, \uHHHH / \UHHHHHHHH for other non-printable
// characters; printable characters (non-ASCII too) kept. This is the text of the %q verb.
std::string Quote(std::string_view s);
void AppendQuoted(std::string& out, std::string_view s);

}  // namespace tavik::base

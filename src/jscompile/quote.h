#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavik::jscompile {

// A JavaScript double-quoted string literal denoting `text` (read as UTF-8; invalid bytes become
// \xHH). Every "<" is written as "\x3c": no "</script", "<!--" or "<script" in a literal can
// close its script element or move the HTML parser into the escaped states that swallow the
// rest of the page.
std::string Quote(std::string_view text);

// As Quote but without the "<" rewrite: how names and texts are shown inside messages.
std::string QuoteForMessage(std::string_view text);

// `text` with every "</script" (any case) written as "<\/script", safe inside a script element.
std::string ScriptSafe(std::string_view text);

// First byte index where `sub` occurs in `text` under simple Unicode case folding, or -1.
std::ptrdiff_t IndexFold(std::string_view text, std::string_view sub);

}  // namespace tavik::jscompile

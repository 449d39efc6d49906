#pragma once

#include <string>
#include <string_view>

namespace tavik::ssr {

// Shrinks a rendered page in one pass over its bytes: drops comments and the white space that
// does not change how the page reads, tidies the inside of tags, keeps pre, textarea, script and
// style content as written and sends the bodies of JavaScript script elements through MinifyJS.
// Never fails: any input gives a text (an unterminated "<!--" drops the rest of the page).
std::string Minify(std::string_view html);

// Line-based JavaScript shrinker: drops comments, indentation and trailing blanks but never joins
// two lines, so the output needs no semicolon insertion beyond what the input already relied on.
std::string MinifyJS(std::string_view source);

}  // namespace tavik::ssr

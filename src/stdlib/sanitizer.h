#pragma once

#include <string>
#include <string_view>

// The allow-list HTML cleaner for text that visitors supply. It runs in time linear in the
// length of its input whatever the input holds.
namespace tavik::stdlib {

// Removes script and style elements, keeps the allowed tags with their allowed attributes and
// safe URLs, and escapes everything else so it shows as text.
std::string SanitizeHTML(std::string_view html);

// Whether a link or image URL may stay: relative, or of the scheme http, https, mailto or tel
// once blanks and control characters anywhere in it are removed.
bool SafeURL(std::string_view url);

}  // namespace tavik::stdlib

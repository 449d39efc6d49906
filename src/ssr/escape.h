#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavik::ssr {

// The one HTML text escaper: & < > " ' become &amp; &lt; &gt; &#34; &#39; in one pass; every
// other byte is copied unchanged. Stateless, so any thread may call it.
std::string EscapeText(std::string_view text);
void AppendEscapedText(std::string& out, std::string_view text);

// The size of `text` escaped, so that its room can be taken once.
size_t EscapedSize(std::string_view text);
// Writes `text` escaped at `out`, which has EscapedSize(text) bytes of room; returns the end.
char* WriteEscaped(char* out, std::string_view text);

// Whether `text` has a byte that escaping changes.
bool NeedsEscape(std::string_view text);
// The same as WriteEscaped, faster, for an `out` with kEscapeSlack bytes of room beyond
// EscapedSize(text): it stores whole words, some past what it keeps.
inline constexpr size_t kEscapeSlack = 16;
char* WriteEscapedLoose(char* out, std::string_view text);

}  // namespace tavik::ssr

#pragma once

#include <string>
#include <string_view>

namespace tavik::ssr {

// The one HTML text escaper: & < > " ' become &amp; &lt; &gt; &#34; &#39; in one pass; every
// other byte is copied unchanged. Stateless, so any thread may call it.
std::string EscapeText(std::string_view text);
void AppendEscapedText(std::string& out, std::string_view text);

}  // namespace tavik::ssr

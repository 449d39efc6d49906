#pragma once

#include <string>
#include <string_view>

namespace tavik::ssr {

// The escaper in its plainest form, one byte at a time: what the fast ones are checked against.
inline std::string PlainEscape(std::string_view in) {
  std::string out;
  for (const char c : in) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace tavik::ssr

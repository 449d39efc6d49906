// Cleans arbitrary bytes and checks the result: every "<" opens an allowed tag whose attributes
// are allowed names with double-quoted values holding no quote or angle bracket.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "stdlib/sanitizer.h"

namespace {

// Digits are needed for h1 to h4; uppercase is left out, so "<P>" reads as an empty name and
// aborts.
bool IsNameChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

void Check(std::string_view out) {
  static const std::set<std::string_view> kTags = {
      "p",  "br", "strong", "b",  "em", "i",  "u",  "s",  "blockquote", "code", "pre",
      "ul", "ol", "li",     "h1", "h2", "h3", "h4", "hr", "a",          "img"};
  static const std::set<std::string_view> kAttrs = {"href", "title", "src", "alt"};
  // Each search resumes at the ">" that ended the last tag, so every "<" outside a checked tag
  // must itself start one.
  for (size_t i = out.find('<'); i != std::string_view::npos; i = out.find('<', i)) {
    ++i;
    const bool closing = i < out.size() && out[i] == '/';
    if (closing) ++i;
    const size_t name_start = i;
    while (i < out.size() && IsNameChar(out[i])) ++i;
    // A bare "<" in text gives an empty name, which is not in the set either.
    if (!kTags.contains(out.substr(name_start, i - name_start))) std::abort();
    // Each space must lead straight into an attribute: "<br >" and "<br />" abort on an empty
    // name, and "</p >" fails the ">" test below.
    while (!closing && i < out.size() && out[i] == ' ') {
      const size_t attr_start = ++i;
      while (i < out.size() && out[i] >= 'a' && out[i] <= 'z') ++i;
      if (!kAttrs.contains(out.substr(attr_start, i - attr_start))) std::abort();
      if (out.substr(i, 2) != "=\"") std::abort();
      i += 2;
      while (i < out.size() && out[i] != '"') {
        if (out[i] == '<' || out[i] == '>') std::abort();
        ++i;
      }
      if (i == out.size()) std::abort();
      ++i;
    }
    if (i >= out.size() || out[i] != '>') std::abort();
  }
  // The first pass ignores ">" in text. In "<b>x>" the last ">" looks back to "<b>x", which
  // already holds one, so it aborts.
  for (size_t i = out.find('>'); i != std::string_view::npos; i = out.find('>', i + 1)) {
    const size_t open = out.rfind('<', i);
    if (open == std::string_view::npos ||
        out.substr(open, i - open).find('>') != std::string_view::npos) {
      std::abort();  // a ">" that closes no tag was left unescaped
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  Check(tavik::stdlib::SanitizeHTML(in));
  return 0;
}

#include "ssr/escape.h"

#include <array>
#include <cstdint>

namespace tavik::ssr {

namespace {

// Entity of each byte that needs one; empty for the bytes copied as they are.
constexpr std::array<std::string_view, 256> MakeEntities() {
  std::array<std::string_view, 256> t{};
  t['&'] = "&amp;";
  t['<'] = "&lt;";
  t['>'] = "&gt;";
  t['"'] = "&#34;";
  t['\''] = "&#39;";
  return t;
}

constexpr std::array<std::string_view, 256> kEntities = MakeEntities();

}  // namespace

void AppendEscapedText(std::string& out, std::string_view text) {
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < text.size(); ++i) {
    std::string_view entity = kEntities[static_cast<uint8_t>(text[i])];
    if (entity.empty()) continue;
    out.append(text.data() + run, i - run);
    out += entity;
    run = i + 1;
  }
  out.append(text.data() + run, text.size() - run);
}

std::string EscapeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscapedText(out, text);
  return out;
}

}  // namespace tavik::ssr

#include "ssr/escape.h"

#include <array>
#include <cstdint>
#include <cstring>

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

// The bytes each byte adds when escaped.
constexpr std::array<uint8_t, 256> MakeGrowth() {
  std::array<uint8_t, 256> t{};
  for (size_t i = 0; i < 256; ++i) {
    if (!kEntities[i].empty()) t[i] = static_cast<uint8_t>(kEntities[i].size() - 1);
  }
  return t;
}

constexpr std::array<uint8_t, 256> kGrowth = MakeGrowth();

}  // namespace

size_t EscapedSize(std::string_view text) {
  size_t size = text.size();
  for (const char c : text) size += kGrowth[static_cast<uint8_t>(c)];
  return size;
}

char* WriteEscaped(char* out, std::string_view text) {
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < text.size(); ++i) {
    const std::string_view entity = kEntities[static_cast<uint8_t>(text[i])];
    if (entity.empty()) continue;
    if (i > run) std::memcpy(out, text.data() + run, i - run);
    out += i - run;
    std::memcpy(out, entity.data(), entity.size());
    out += entity.size();
    run = i + 1;
  }
  if (run < text.size()) std::memcpy(out, text.data() + run, text.size() - run);
  return out + (text.size() - run);
}

void AppendEscapedText(std::string& out, std::string_view text) {
  const size_t size = EscapedSize(text);
  if (size == text.size()) {
    out.append(text);
    return;
  }
  const size_t at = out.size();
  if (text.data() >= out.data() && text.data() < out.data() + out.capacity()) {
    const std::string copy(text);  // a view of `out` itself, which may move
    out.resize(at + size);
    WriteEscaped(out.data() + at, copy);
    return;
  }
  out.resize(at + size);  // grows geometrically, as appends would
  WriteEscaped(out.data() + at, text);
}

std::string EscapeText(std::string_view text) {
  std::string out;
  AppendEscapedText(out, text);
  return out;
}

}  // namespace tavik::ssr

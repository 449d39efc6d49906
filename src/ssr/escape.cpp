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

// Copies a short run byte by byte, a long one with memcpy: most runs between entities are a few
// bytes, for which a call costs more than the copy.
inline char* CopyRun(char* out, const char* from, size_t n) {
  if (n > 16) {
    std::memcpy(out, from, n);
    return out + n;
  }
  for (size_t i = 0; i < n; ++i) out[i] = from[i];
  return out + n;
}

}  // namespace

size_t EscapedSize(std::string_view text) {
  size_t size = text.size();
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    size += size_t{kGrowth[p[i]]} + kGrowth[p[i + 1]] + kGrowth[p[i + 2]] + kGrowth[p[i + 3]];
  }
  for (; i < n; ++i) size += kGrowth[p[i]];
  return size;
}

char* WriteEscaped(char* out, std::string_view text) {
  const char* data = text.data();
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<uint8_t>(data[i]);
    const size_t grow = kGrowth[c];
    if (grow == 0) continue;
    out = CopyRun(out, data + run, i - run);
    // Every entity has four or five bytes.
    const char* entity = kEntities[c].data();
    std::memcpy(out, entity, 4);
    if (grow == 4) out[4] = entity[4];
    out += grow + 1;
    run = i + 1;
  }
  return CopyRun(out, data + run, text.size() - run);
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

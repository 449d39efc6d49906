#include "ssr/escape.h"

#include <array>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Each entity as one word of eight bytes, for a writer with room to store it whole.
constexpr std::array<std::array<char, 8>, 256> MakeWords() {
  std::array<std::array<char, 8>, 256> t{};
  for (size_t i = 0; i < 256; ++i) {
    for (size_t j = 0; j < kEntities[i].size(); ++j) t[i][j] = kEntities[i][j];
  }
  return t;
}

constexpr std::array<std::array<char, 8>, 256> kWords = MakeWords();

inline uint8_t Byte(const char* p, size_t i) { return static_cast<uint8_t>(p[i]); }

// Bit i set when byte i of the `n` (at most 16) at `p` needs an entity.
inline unsigned ScalarMask(const char* p, size_t n) {
  unsigned m = 0;
  for (size_t i = 0; i < n; ++i) m |= unsigned{kGrowth[Byte(p, i)] != 0} << i;
  return m;
}

#if defined(__SSE2__)
constexpr size_t kBlock = 16;

// Bit i set when byte i of the sixteen at `p` needs an entity. & and ' differ in the lowest bit
// only and < and > in the second, so three compares find all five.
inline unsigned BlockMask(const char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i amp_apos =
      _mm_cmpeq_epi8(_mm_and_si128(v, _mm_set1_epi8(static_cast<char>(0xFE))),
                     _mm_set1_epi8('&'));
  const __m128i lt_gt = _mm_cmpeq_epi8(
      _mm_and_si128(v, _mm_set1_epi8(static_cast<char>(0xFD))), _mm_set1_epi8('<'));
  const __m128i quot = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(amp_apos, lt_gt), quot)));
}
#endif

// The `n` (at most 16) bytes at `p` copied to the start of `local` (32 bytes), the rest zero:
// reads nothing past the text.
inline void LoadShort(char* local, const char* p, size_t n) {
  std::memset(local, 0, 32);
  if (n >= 8) {
    std::memcpy(local, p, 8);
    std::memcpy(local + n - 8, p + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(local, p, 4);
    std::memcpy(local + n - 4, p + n - 4, 4);
  } else {
    for (size_t i = 0; i < n; ++i) local[i] = p[i];
  }
}

// Copies a run of at most 16 bytes with a few fixed-size moves: runs between entities are short,
// for which a call of memcpy costs more than the copy.
inline char* CopyShort(char* out, const char* from, size_t n) {
  if (n >= 8) {
    std::memcpy(out, from, 8);
    std::memcpy(out + n - 8, from + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(out, from, 4);
    std::memcpy(out + n - 4, from + n - 4, 4);
  } else {
    for (size_t i = 0; i < n; ++i) out[i] = from[i];
  }
  return out + n;
}

// Writes the entity of byte `c`, which needs one; every entity has four or five bytes.
inline char* WriteEntity(char* out, uint8_t c) {
  const char* entity = kEntities[c].data();
  std::memcpy(out, entity, 4);
  if (kGrowth[c] == 4) out[4] = entity[4];
  return out + kGrowth[c] + 1;
}

// Writes the `n` (at most 16) bytes at `p` escaped, `mask` marking the ones that need an entity.
inline char* WriteMasked(char* out, const char* p, size_t n, unsigned mask) {
  size_t run = 0;  // start of the bytes not yet copied
  for (; mask != 0; mask &= mask - 1) {
    const auto i = static_cast<size_t>(__builtin_ctz(mask));
    out = CopyShort(out, p + run, i - run);
    out = WriteEntity(out, Byte(p, i));
    run = i + 1;
  }
  return CopyShort(out, p + run, n - run);
}

// Adds the growth of the bytes `mask` marks among those at `p`.
inline size_t MaskedGrowth(const char* p, unsigned mask) {
  size_t grow = 0;
  for (; mask != 0; mask &= mask - 1) grow += kGrowth[Byte(p, __builtin_ctz(mask))];
  return grow;
}

#if defined(__SSE2__)
// Writes the `n` (at most 16) bytes at `b` escaped, `mask` marking the ones that need an entity,
// storing sixteen bytes per run and eight per entity: `b` has 32 readable bytes and `out` room
// for kEscapeSlack bytes past the escaped text.
inline char* SpreadLoose(char* out, const char* b, size_t n, unsigned mask) {
  size_t run = 0;  // start of the bytes not yet copied
  for (; mask != 0; mask &= mask - 1) {
    const auto i = static_cast<size_t>(__builtin_ctz(mask));
    std::memcpy(out, b + run, 16);
    out += i - run;
    const uint8_t c = Byte(b, i);
    std::memcpy(out, kWords[c].data(), 8);
    out += kGrowth[c] + 1;
    run = i + 1;
  }
  std::memcpy(out, b + run, 16);
  return out + (n - run);
}
#endif

}  // namespace

bool NeedsEscape(std::string_view text) {
  const char* p = text.data();
  const size_t n = text.size();
#if defined(__SSE2__)
  if (n >= kBlock) {
    for (size_t i = 0; i + kBlock <= n; i += kBlock) {
      if (BlockMask(p + i) != 0) return true;
    }
    return BlockMask(p + n - kBlock) != 0;
  }
  alignas(16) char local[32];
  LoadShort(local, p, n);
  return BlockMask(local) != 0;
#else
  for (size_t i = 0; i < n; ++i) {
    if (kGrowth[Byte(p, i)] != 0) return true;
  }
  return false;
#endif
}

char* WriteEscapedLoose(char* out, std::string_view text) {
#if defined(__SSE2__)
  const char* p = text.data();
  const size_t n = text.size();
  alignas(16) char local[32] = {};
  size_t i = 0;
  for (; i + kBlock <= n; i += kBlock) {
    const unsigned mask = BlockMask(p + i);
    if (mask == 0) {
      std::memcpy(out, p + i, kBlock);
      out += kBlock;
      continue;
    }
    std::memcpy(local, p + i, kBlock);  // runs are copied sixteen bytes at a time from here
    out = SpreadLoose(out, local, kBlock, mask);
  }
  if (i == n) return out;
  const size_t rem = n - i;
  if (n >= kBlock) {
    // The last bytes, read as the end of the last sixteen.
    std::memcpy(local, p + n - kBlock, kBlock);
    std::memset(local + kBlock, 0, kBlock);
    const size_t done = kBlock - rem;
    return SpreadLoose(out, local + done, rem, BlockMask(local) >> done);
  }
  LoadShort(local, p, n);
  return SpreadLoose(out, local, n, BlockMask(local));
#else
  return WriteEscaped(out, text);
#endif
}

size_t EscapedSize(std::string_view text) {
  const char* p = text.data();
  const size_t n = text.size();
  size_t size = n;
#if defined(__SSE2__)
  if (n >= kBlock) {
    size_t i = 0;
    for (; i + kBlock <= n; i += kBlock) size += MaskedGrowth(p + i, BlockMask(p + i));
    if (i < n) {
      // The last sixteen bytes, less those already counted.
      const size_t done = kBlock - (n - i);
      size += MaskedGrowth(p + n - kBlock, BlockMask(p + n - kBlock) >> done << done);
    }
    return size;
  }
#endif
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    size += size_t{kGrowth[Byte(p, i)]} + kGrowth[Byte(p, i + 1)] + kGrowth[Byte(p, i + 2)] +
            kGrowth[Byte(p, i + 3)];
  }
  for (; i < n; ++i) size += kGrowth[Byte(p, i)];
  return size;
}

char* WriteEscaped(char* out, std::string_view text) {
  const char* p = text.data();
  const size_t n = text.size();
  size_t i = 0;
#if defined(__SSE2__)
  for (; i + kBlock <= n; i += kBlock) {
    const unsigned mask = BlockMask(p + i);
    if (mask == 0) {
      std::memcpy(out, p + i, kBlock);
      out += kBlock;
    } else {
      out = WriteMasked(out, p + i, kBlock, mask);
    }
  }
  if (i < n && n >= kBlock) {
    // The last bytes, marked from the last sixteen.
    const size_t done = kBlock - (n - i);
    return WriteMasked(out, p + i, n - i, BlockMask(p + n - kBlock) >> done);
  }
#endif
  for (; i < n; i += 16) {
    const size_t len = n - i < 16 ? n - i : 16;
    out = WriteMasked(out, p + i, len, ScalarMask(p + i, len));
  }
  return out;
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

/*
 * Converts bytes to and from base64 in two alphabets, and to lower-case hex. Encoding indexes a
 * 64-letter string, while decoding uses the inverse 256-entry table built from that same string,
 * so the two directions cannot disagree.
 */
#include "crypto/codec.h"

#include <array>
#include <cstdint>

namespace tavik::crypto {

namespace {

constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLSafe =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string_view Letters(Base64Alphabet alphabet) {
  return alphabet == Base64Alphabet::kStandard ? kStandard : kURLSafe;
}

// Six-bit value of each byte, or 0xff for a byte outside the alphabet.
std::array<uint8_t, 256> DecodeTable(std::string_view letters) {
  std::array<uint8_t, 256> table;
  table.fill(0xff);
  for (size_t i = 0; i < letters.size(); ++i) {
    // The cast keeps the index in 0 to 255 where char is signed.
    table[static_cast<uint8_t>(letters[i])] = static_cast<uint8_t>(i);
  }
  return table;
}

}  // namespace

std::string EncodeBase64(std::string_view bytes, Base64Alphabet alphabet, bool pad) {
  const std::string_view letters = Letters(alphabet);
  std::string out;
  // Four letters per started group of three: 4 bytes reserve 8, exact when padded.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t n = static_cast<uint8_t>(bytes[i]) << 16 |
                       static_cast<uint8_t>(bytes[i + 1]) << 8 | static_cast<uint8_t>(bytes[i + 2]);
    out += letters[n >> 18 & 63];
    out += letters[n >> 12 & 63];
    out += letters[n >> 6 & 63];
    out += letters[n & 63];
  }
  const size_t rest = bytes.size() - i;
  // One byte left over gives two letters and two give three, the missing low bits being zero: "M"
  // becomes "TQ", or "TQ==" padded.
  if (rest > 0) {
    uint32_t n = static_cast<uint8_t>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    out += letters[n >> 18 & 63];
    out += letters[n >> 12 & 63];
    if (rest == 2) out += letters[n >> 6 & 63];
    if (pad) out.append(3 - rest, '=');
  }
  return out;
}

std::optional<std::string> DecodeBase64(std::string_view text, Base64Alphabet alphabet,
                                        bool padded) {
  // Built once, on the first call from whichever thread, and only read afterwards.
  static const std::array<uint8_t, 256> kStandardTable = DecodeTable(kStandard);
  static const std::array<uint8_t, 256> kURLSafeTable = DecodeTable(kURLSafe);
  const auto& table = alphabet == Base64Alphabet::kStandard ? kStandardTable : kURLSafeTable;

  if (padded) {
    if (text.size() % 4 != 0) return std::nullopt;
    // Strips at most two; any further '=' is outside both alphabets and fails the lookup below, as
    // does every '=' in unpadded mode.
    size_t pads = 0;
    while (pads < 2 && pads < text.size() && text[text.size() - 1 - pads] == '=') ++pads;
    text.remove_suffix(pads);
  }
  // A lone last letter carries six bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;

  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (const char c : text) {
    const uint8_t v = table[static_cast<uint8_t>(c)];
    if (v == 0xff) return std::nullopt;
    // `bits` counts the low bits of `acc` not yet output. For "TQ", 19 then 16 give 1232 with 12
    // bits; shifting right by 4 yields 77, "M", and the last four bits are dropped.
    acc = (acc << 6 | v) & 0xffffff;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xff);
    }
  }
  return out;
}

std::string LowerHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    // Unsigned before the shift, since a negative char would give a negative index.
    const auto b = static_cast<uint8_t>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

}  // namespace tavik::crypto

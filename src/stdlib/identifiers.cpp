/*
 * Turns 16 random bytes into text identifiers; RandomBytes is the one source of randomness, and
 * both makers stop when it fails.
 */
#include "stdlib/identifiers.h"

#include "base/format.h"
#include "crypto/random.h"

namespace tavik::stdlib {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendHex(std::string& out, unsigned char b) {
  out.push_back(kHex[b >> 4]);
  out.push_back(kHex[b & 15]);
}

}  // namespace

base::Status RandomBytes(std::span<unsigned char> out) {
  if (base::Status st = tavik::crypto::FillRandom(out); !st) {
    return base::Errorf("rastgele kaynak okunamadi: %s", st.error().Message());
  }
  return {};
}

std::string NewUUID() {
  unsigned char b[16];
  if (!RandomBytes(b).ok()) return {};
  // Sets the version digit to 4 and keeps the low half: 0xff becomes 0x4f.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  // Sets the top two bits to 10, so this digit is 8, 9, a or b: 0xff becomes 0xbf.
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    AppendHex(out, b[i]);
  }
  return out;
}

base::Result<std::string> NewSessionID() {
  unsigned char b[16];
  if (auto st = RandomBytes(b); !st) return st.error();
  std::string out;
  out.reserve(32);
  for (unsigned char c : b) AppendHex(out, c);
  return out;
}

}  // namespace tavik::stdlib

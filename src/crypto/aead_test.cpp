#include "crypto/aead.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/random.h"
#include "crypto/secure.h"

namespace tavik::crypto {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A sealed text opens only with its own key and associated data, and any changed byte (nonce,
// ciphertext or tag) makes it fail.
TEST(Aead, SealedBytesOpenOnlyUnchanged) {
  std::array<uint8_t, kAeadKeySize> key{}, other{};
  MustFillRandom(key);
  MustFillRandom(other);
  const Bytes plain = B("the page's bytes"), ad = B("label+container+page");
  Bytes sealed(plain.size() + kAeadOverhead);
  ASSERT_TRUE(Seal(key, plain, ad, sealed));
  Bytes again(sealed.size());
  ASSERT_TRUE(Seal(key, plain, ad, again));
  EXPECT_NE(sealed, again) << "a fresh nonce per seal";

  Bytes out(plain.size());
  ASSERT_TRUE(Open(key, sealed, ad, out));
  EXPECT_EQ(out, plain);
  EXPECT_FALSE(Open(other, sealed, ad, out));
  EXPECT_FALSE(Open(key, sealed, B("label+container+page2"), out));
  for (size_t i = 0; i < sealed.size(); ++i) {
    Bytes bent = sealed;
    bent[i] ^= 0x01;
    EXPECT_FALSE(Open(key, bent, ad, out)) << "byte " << i;
  }

  // Sizes that do not fit the layout are refused, not read past.
  Bytes small(plain.size() + kAeadOverhead - 1);
  EXPECT_FALSE(Seal(key, plain, ad, small));
  Bytes wrong(plain.size() + 1);
  EXPECT_FALSE(Open(key, sealed, ad, wrong));
  EXPECT_FALSE(Open(key, std::span(sealed).first(kAeadOverhead - 1), ad, std::span<uint8_t>()));

  // Nothing sealed: the tag alone still binds key and associated data.
  Bytes check(kAeadOverhead);
  ASSERT_TRUE(Seal(key, {}, ad, check));
  EXPECT_TRUE(Open(key, check, ad, std::span<uint8_t>()));
  EXPECT_FALSE(Open(other, check, ad, std::span<uint8_t>()));
}

TEST(Secure, CompareAndWipe) {
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "ab"));
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  std::string secret = "secret";
  Wipe(std::span<char>(secret));
  EXPECT_EQ(secret, std::string(6, '\0'));
  std::array<uint8_t, 32> a{}, b{};
  ASSERT_TRUE(FillRandom(a).ok());
  MustFillRandom(b);
  EXPECT_NE(a, b);
  EXPECT_EQ(MustRandomBytes(16).size(), 16u);
}

}  // namespace
}  // namespace tavik::crypto

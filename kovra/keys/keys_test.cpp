/*
 * Checks key derivation, key wrapping and the limits on stored parameters, mostly by changing one
 * input at a time and comparing the exact error or key.
 */
#include "kovra/keys/keys.h"

#include <gtest/gtest.h>

namespace kovra::keys {
namespace {

TEST(Keys, PassphraseKdfLimits) {
  KDF k = DefaultKDF();
  EXPECT_EQ(k.Salt.size(), 16u);
  EXPECT_EQ(k.Memory, 65536u);
  // The lowest memory and time that FromPassphrase accepts, so this also tests the edge of the
  // allowed range.
  k.Memory = 8192;
  k.Time = 1;
  auto a = FromPassphrase("secret", k);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(FromPassphrase("secret", k).value(), *a);
  EXPECT_NE(FromPassphrase("secreT", k).value(), *a);
  struct Case {
    size_t salt;
    uint32_t memory, time;
    uint8_t threads;
  };
  // Each case breaks one limit and leaves the others at their minimum, so the refusal can only
  // come from that limit.
  for (const Case c : {Case{15, 8192, 1, 1}, Case{16, 4096, 1, 1}, Case{16, 8192, 0, 1},
                       Case{16, 8192, 1, 0}}) {
    KDF weak{Bytes(c.salt, 1), c.memory, c.time, c.threads};
    EXPECT_EQ(FromPassphrase("secret", weak).error().Message(),
              "kovra: key derivation parameters are too weak or missing");
  }
}

TEST(Keys, WrapIsBoundToKeyAndContainer) {
  const Bytes kek(32, 7), dek(32, 9);
  const std::string id = "0123456789abcdef0123456789abcdef";
  auto w = Wrap(kek, dek, id);
  ASSERT_TRUE(w.ok());
  // 32 key bytes plus 40 bytes of overhead make 72, which base64 turns into 72 / 3 * 4 = 96
  // characters.
  EXPECT_EQ(w->size(), 96u);
  // Sealing the same key twice gives different text, so wrapped keys can't be compared to see
  // whether they hold the same data key.
  EXPECT_NE(Wrap(kek, dek, id).value(), *w);
  EXPECT_EQ(Unwrap(kek, *w, id).value(), dek);

  EXPECT_TRUE(storage::Is(Unwrap(kek, *w, "ffffffffffffffffffffffffffffffff").error(), ErrWrongKey));
  EXPECT_TRUE(storage::Is(Unwrap(Bytes(32, 8), *w, id).error(), ErrWrongKey));
  std::string damaged = *w;
  // The replacement is still a base64 character, so decoding succeeds and the failure comes from
  // authentication.
  damaged[50] = damaged[50] == 'A' ? 'B' : 'A';
  EXPECT_TRUE(storage::Is(Unwrap(kek, damaged, id).error(), ErrWrongKey));
  EXPECT_EQ(Unwrap(kek, "not*base64", id).error().Message(),
            "kovra: wrapped key is not valid base64");
  EXPECT_EQ(Unwrap(kek, std::string(52, 'A'), id).error().Message(),  // 39 bytes
            "kovra: wrapped key is too short");
  EXPECT_FALSE(Wrap(Bytes(31), dek, id).ok());
}

TEST(Keys, StoredParametersAreBounded) {
  const std::string salt = Base64(std::vector<uint8_t>(16, 7));
  EXPECT_TRUE(StoredKDF(salt, 65536, 3, 4).ok());
  struct Case {
    std::string salt;
    // Salt that isn't base64, then values outside a limit. Cast without a check, 1 << 40 would
    // become 0 in the uint32_t and 256 would become 0 in the uint8_t.
    int64_t memory, time, threads;
  } bad[] = {{"%%%", 65536, 3, 4},  {salt, 4096, 3, 4},       {salt, int64_t(1) << 40, 3, 4},
             {salt, 65536, 0, 4},   {salt, 65536, 100000, 4}, {salt, 65536, 3, 0},
             {salt, 65536, 3, 256}, {salt, -1, 3, 4}};
  for (const auto& c : bad) {
    auto r = StoredKDF(c.salt, c.memory, c.time, c.threads);
    ASSERT_FALSE(r.ok()) << c.memory << " " << c.time << " " << c.threads;
    EXPECT_TRUE(storage::Is(r.error(), storage::ErrCorrupt));
  }
}

}  // namespace
}  // namespace kovra::keys

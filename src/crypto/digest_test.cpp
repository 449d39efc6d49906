#include "crypto/digest.h"

#include <gtest/gtest.h>

#include <vector>

#include "crypto/codec.h"
#include "crypto/test_vectors.h"

namespace tavik::crypto {
namespace {

using crypto::testing::ReadTable;
using crypto::testing::Unhex;

std::string Hex(const Sha256Digest& d) {
  return LowerHex(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

// Values made by sha256sum and openssl dgst (testdata/crypto/make_vectors.sh).
TEST(Digest, EqualsTheCommandLineTools) {
  const auto rows = ReadTable("digests.tsv");
  ASSERT_GE(rows.size(), 5u);
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), 6u);
    const std::string input = Unhex(row[0]);
    const std::string key = Unhex(row[1]);
    const base::Result<std::string> md5 = Md5Hex(input);
    ASSERT_TRUE(md5.ok()) << md5.error().Message();
    EXPECT_EQ(*md5, row[2]) << row[0];
    EXPECT_EQ(Sha256Hex(input), row[3]) << row[0];
    EXPECT_EQ(Hex(Sha256Of(input)), row[3]) << row[0];
    if (key.empty()) continue;
    EXPECT_EQ(LowerHex(Hmac(HmacHash::kSha256, key, input)), row[4]) << row[0];
    EXPECT_EQ(LowerHex(Hmac(HmacHash::kSha512, key, input)), row[5]) << row[0];
  }
}

// Pieces handed in one by one give the digest of the whole, wherever the cuts fall.
TEST(Digest, PiecesGiveTheDigestOfTheWhole) {
  std::string whole;
  for (int i = 0; i < 300; ++i) whole += static_cast<char>(i * 7);
  for (size_t cut : {size_t{0}, size_t{1}, size_t{63}, size_t{64}, size_t{65}, size_t{299}}) {
    Sha256 h;
    h.Update(std::string_view(whole).substr(0, cut));
    const std::string_view rest = std::string_view(whole).substr(cut);
    h.Update(std::span(reinterpret_cast<const uint8_t*>(rest.data()), rest.size()));
    EXPECT_EQ(Hex(h.Final()), Sha256Hex(whole)) << cut;
  }
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

bool LibcryptoMapped() {
  std::ifstream in("/proc/self/maps");
  std::stringstream maps;
  maps << in.rdbuf();
  return maps.str().find("libcrypto") != std::string::npos;
}

// SHA-256 and HMAC, which every start and many requests use, never map libcrypto: its tables
// would cost each start over a hundred relocated pages. MD5, which only it provides, loads it.
// Checked in a fresh process, where no other test has loaded it yet.
TEST(Digest, OnlyMd5AndTheOldCipherLoadLibcrypto) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const auto fail = [](const char* why) {
          std::fprintf(stderr, "%s\n", why);
          std::_Exit(1);
        };
        if (LibcryptoMapped()) fail("mapped at start");
        if (Sha256Hex("abc").size() != 64) fail("sha-256");
        if (Hmac(HmacHash::kSha256, "k", "abc").size() != 32) fail("hmac-sha256");
        if (Hmac(HmacHash::kSha512, "k", "abc").size() != 64) fail("hmac-sha512");
        if (LibcryptoMapped()) fail("mapped by SHA-256 or HMAC");
        const base::Result<std::string> md5 = Md5Hex("abc");
        if (!md5.ok() || *md5 != "900150983cd24fb0d6963f7d28e17f72") fail("md5");
        if (!LibcryptoMapped()) fail("md5 without libcrypto");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tavik::crypto

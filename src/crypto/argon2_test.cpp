#include "crypto/argon2.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "crypto/codec.h"

namespace tavik::crypto {
namespace {

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Texts written by earlier builds for "stored password": the library's encoder, given the same
// salt and costs, writes each back byte for byte, and its verifier accepts each. Lanes, salt and
// key lengths vary, so a derivation that ignored the lanes or a writer that padded or
// re-ordered would show here.
TEST(Argon2id, WritesAndVerifiesEarlierTextsByteForByte) {
  const char* texts[] = {
      "$argon2id$v=19$m=8192,t=1,p=1$4gE7Z5hNIbGjWW88hhuLhQ$"
      "UPixNIT0lSLpG+Ivmh41tMJXex4kUolygZb9kMoxjjM",
      "$argon2id$v=19$m=8192,t=2,p=4$TT3NvXKh/EqE1Ah6ejYqMA$"
      "JWCjfi8WEPWxvPkJrtCychAZi+5IRkhtPiXtiLiMm5Q",
      "$argon2id$v=19$m=64,t=1,p=1$8u2AogBbGUg6TkMFebn5fA$"
      "IliC5GA7R+BAJe+89hTgcmnqsNl5q+iCP0UrKztvUj8",
      "$argon2id$v=19$m=256,t=2,p=4$JGgRwWBsN24$sn/rKOt/dq3t4LHtNt5X05VqLXCpeY1F",
  };
  for (const std::string text : texts) {
    const std::optional<Argon2idHash> h = ReadArgon2id(text);
    ASSERT_TRUE(h) << text;
    auto written = Argon2idEncode("stored password", Bytes(h->salt), h->cost, h->key.size());
    ASSERT_TRUE(written) << written.error().Message();
    EXPECT_EQ(*written, text);
    EXPECT_TRUE(Argon2idVerify("stored password", *h).value()) << text;
    EXPECT_FALSE(Argon2idVerify("stored passwore", *h).value()) << text;

    // The raw derivation (key-encryption keys) gives the same key.
    std::string key(h->key.size(), '\0');
    ASSERT_TRUE(Argon2idDerive("stored password", Bytes(h->salt), h->cost,
                               {reinterpret_cast<uint8_t*>(key.data()), key.size()})
                    .ok());
    EXPECT_EQ(key, h->key) << text;
  }
}

// What the library refuses is an error, never a match or a plain mismatch.
TEST(Argon2id, RefusedSettingsAreErrors) {
  Argon2idHash h{{64, 1, 1}, "short", "keykeykeykeykeyk"};  // a 5-byte salt
  auto v = Argon2idVerify("pw", h);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().Message(), "argon2id: Salt is too short");
  EXPECT_FALSE(Argon2idEncode("pw", Bytes("saltsalt"), {4, 1, 1}, 32).ok());  // below 8 KiB a lane
}

TEST(Argon2id, TextsReadLeniently) {
  const std::string good = "$argon2id$v=19$m=65536,t=3,p=4$c2FsdHNhbHRzYWx0c2FsdA$a2V5";
  const auto parsed = ReadArgon2id(good);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->cost.memory, 65536u);
  EXPECT_EQ(parsed->cost.iterations, 3u);
  EXPECT_EQ(parsed->cost.parallelism, 4u);
  EXPECT_EQ(parsed->salt, "saltsaltsaltsalt");
  EXPECT_EQ(parsed->key, "key");
  // Text after the last number of a part is not examined; the part before the first "$" either.
  EXPECT_TRUE(ReadArgon2id("x$argon2id$v=19x$m=1,t=1,p=1y$c2FsdA$a2V5"));

  for (std::string_view bad : {
           "$argon2id$v=18$m=65536,t=3,p=4$c2FsdA$a2V5",
           "$argon2i$v=19$m=65536,t=3,p=4$c2FsdA$a2V5",
           "$argon2id$v=19$m=65536,t=3,p=4$c2FsdA",
           "$argon2id$v=19$m=65536,t=3,p=4$c2FsdA$a2V5$",
           "$argon2id$v=19$m=65536,t=3,p=4$c2FsdA$",
           "$argon2id$v=19$m=65536,t=3,p=256$c2FsdA$a2V5",
           "$argon2id$v=19$m=4294967296,t=3,p=4$c2FsdA$a2V5",
           "$argon2id$v=19$m=65536,p=4,t=3$c2FsdA$a2V5",
           "$argon2id$v=19$m=-1,t=3,p=4$c2FsdA$a2V5",
           "$argon2id$v=19$m=65536,t=3,p=4$c2FsdA==$a2V5",
           "$argon2id$v=19$m=65536,t=3,p=4$c2FsdA$a2V5!",
       }) {
    EXPECT_FALSE(ReadArgon2id(bad)) << bad;
  }
}

// More derivations than CPUs at once: the ones beyond wait their turn, and every one finishes
// with the right answer.
TEST(Argon2id, ManyDerivationsAtOnce) {
  const std::string salt = "saltsaltsaltsalt";
  auto text = Argon2idEncode("pw", Bytes(salt), {8192, 1, 2}, 32);
  ASSERT_TRUE(text);
  const auto parsed = ReadArgon2id(*text);
  ASSERT_TRUE(parsed);
  const unsigned n = 2 * std::max(2u, std::thread::hardware_concurrency());
  std::vector<int> ok(n, 0);
  {
    std::vector<std::jthread> threads;
    for (unsigned i = 0; i < n; ++i) {
      threads.emplace_back([&, i] {
        auto v = Argon2idVerify(i % 2 ? "pw" : "px", *parsed);
        ok[i] = v.ok() && *v;
      });
    }
  }
  for (unsigned i = 0; i < n; ++i) EXPECT_EQ(ok[i], static_cast<int>(i % 2)) << i;
}

// Argon2 reaches the program only through the loaded library's table. Linked in program-wide
// (static or shared), its names would sit beside libsodium's private copy of the same names, and
// which one a call reaches would depend on the link order; and the library calls its own
// argon2_ctx, argon2_hash and argon2_verify_ctx through its linkage table, where a program-wide
// definition would win.
TEST(Argon2id, NoProgramWideArgon2NamesBesideTheLoadedLibrary) {
  ASSERT_TRUE(Argon2idEncode("pw", Bytes("saltsalt"), {64, 1, 1}, 16).ok());
  for (const char* name : {"argon2_ctx", "argon2_hash", "argon2_verify_ctx", "argon2id_hash_raw",
                           "fill_memory_blocks", "blake2b_long"}) {
    EXPECT_EQ(dlsym(RTLD_DEFAULT, name), nullptr) << name;
  }
}

}  // namespace
}  // namespace tavik::crypto

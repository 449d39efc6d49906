/*
 * Exercises password hashing from outside, through the functions of its header. Fresh hashes cover
 * the round trip, hand-built texts probe the decoding limits one at a time, and fixed literals
 * hold the stored format steady over time. Exact messages are compared in several places, so
 * rewording an error means changing the test with it.
 */
#include "kovra/password/password.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace kovra::password {
namespace {

// Low cost keeps the tests quick, yet 64 KiB over 2 lanes is still above the floor of 16 KiB that
// decoding demands.
const Params kCheap{.Memory = 64, .Time = 1, .Threads = 2, .SaltLen = 16, .KeyLen = 32};

TEST(Password, Validate) {
  // Each character here takes two bytes. Eight of them pass, while the seven below are refused
  // although they fill 14 bytes, which shows that characters are counted and not bytes.
  EXPECT_TRUE(Validate("\xc3\xa7\xc3\xa7\xc3\xa7\xc3\xa7\xc3\xa7\xc3\xa7\xc3\xa7\xc3\xa7").ok());
  EXPECT_EQ(Validate("\xc3\xa7\xc3\xa7\xc3\xa7\xc3\xa7\xc3\xa7\xc3\xa7\xc3\xa7").error().Message(),
            "password must be at least 8 characters");
  EXPECT_TRUE(Validate("\xff\xfe\xfd\xfc\xfb\xfa\xf9\xf8").ok());  // stray bytes count one each
}

TEST(Password, HashVerifyRoundTrip) {
  auto a = Hash("correct horse", kCheap);
  auto b = Hash("correct horse", kCheap);
  ASSERT_TRUE(a.ok() && b.ok());
  // The same password gives two different texts because each call draws its own salt.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->rfind("$argon2id$v=19$m=64,t=1,p=2$", 0), 0u);
  for (const std::string& h : {*a, *b}) {
    EXPECT_TRUE(Verify("correct horse", h).value());
    EXPECT_FALSE(Verify("wrong horse", h).value());
    EXPECT_TRUE(IsHash(h));
  }
  auto d = Hash("pw", DefaultParams);
  ASSERT_TRUE(d.ok());
  const std::string body = d->substr(d->find("$m="));
  EXPECT_EQ(body.substr(0, 17), "$m=65536,t=3,p=4$");
  // Base64 without padding turns the 16-byte salt into 22 characters and the 32-byte key into 43;
  // the 1 is the "$" between them.
  EXPECT_EQ(d->size(), std::string("$argon2id$v=19$m=65536,t=3,p=4$").size() + 22 + 1 + 43);
  // A 24-byte hash with other parameters verifies with a 24-byte recomputation.
  auto odd = Hash("pw", Params{.Memory = 32, .Time = 2, .Threads = 1, .SaltLen = 8, .KeyLen = 24});
  ASSERT_TRUE(odd.ok());
  EXPECT_TRUE(Verify("pw", *odd).value());
}

TEST(Password, DecodeBounds) {
  const std::string salt = "c2FsdHNhbHRzYWx0c2FsdA";  // 16 bytes
  const std::string hash = "aGFzaGhhc2hoYXNoaGFzaGhhc2hoYXNoaGFzaGhhc2g";  // 32 bytes
  auto make = [&](const std::string& v, const std::string& m, const std::string& s,
                  const std::string& h) { return "$argon2id$" + v + "$" + m + "$" + s + "$" + h; };
  // The accepted baseline. The entries below depart from it, so a refusal there comes from the
  // part that was altered and not from the rest of the text.
  EXPECT_TRUE(IsHash(make("v=19", "m=64,t=1,p=1", salt, hash)));
  const std::vector<std::string> bad = {
      make("v=18", "m=64,t=1,p=1", salt, hash),
      make("v=19", "m=4,t=1,p=1", salt, hash),
      make("v=19", "m=4194304,t=1,p=1", salt, hash),
      make("v=19", "m=64,t=0,p=1", salt, hash),
      make("v=19", "m=64,t=101,p=1", salt, hash),
      make("v=19", "m=64,t=1,p=0", salt, hash),
      make("v=19", "m=64,t=1,p=300", salt, hash),
      make("v=19", "m=16,t=1,p=4", salt, hash),  // below 8 KiB per lane
      make("v=19", "m=64,t=1,p=1", "c2FsdHNhbA", hash),                     // 7-byte salt
      make("v=19", "m=64,t=1,p=1", salt, "aGFzaGhhc2hoYXNoaGFz"),           // 15-byte hash
      make("v=19", "m=64,t=1,p=1", salt, hash + "="),
      "$argon2id$v=19$m=64,t=1,p=1$" + salt,
      make("v=19", "m=64,t=1,p=1", salt, hash) + "$x",
      "$argon2i$v=19$m=64,t=1,p=1$" + salt + "$" + hash,
  };
  for (const std::string& h : bad) {
    EXPECT_FALSE(IsHash(h)) << h;
    // A malformed text must be an error and not a false, or a damaged record would look like a
    // wrong password.
    auto v = Verify("pw", h);
    ASSERT_FALSE(v.ok()) << h;
    EXPECT_TRUE(storage::Is(v.error(), ErrInvalidHash)) << h;
    EXPECT_EQ(v.error().Message(), "parola dogrulayicisi bozuk");
  }
}

TEST(Password, Pepper) {
  EXPECT_EQ(Peppered("pw", ""), "pw");
  const std::string a = Peppered("pw", "one"), b = Peppered("pw", "two");
  // SHA-256 gives 32 bytes, so 64 hexadecimal digits.
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
  // RFC 4231 test case 2.
  EXPECT_EQ(Peppered("what do ya want for nothing?", "Jefe"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");

  EXPECT_EQ(ResolvePepper("").value(), "");
  // The variable stays set for the rest of the process, as nothing here removes it.
  setenv("KOVRA_TEST_PEPPER", "spice", 1);
  EXPECT_EQ(ResolvePepper("env:KOVRA_TEST_PEPPER").value(), "spice");
  // The two spaces in the message are right: the name between them is empty.
  EXPECT_EQ(ResolvePepper("env:").error().Message(), "pepper environment variable  is not set");
  // A bare name without "env:" is refused and not taken as the pepper itself.
  EXPECT_EQ(ResolvePepper("KOVRA_TEST_PEPPER").error().Message(),
            "unknown pepper source \"KOVRA_TEST_PEPPER\" (use env:NAME)");
}

// Hashes written by earlier builds (user passwords and password fields) verify with every build
// after, whatever made them: lanes, salt and key lengths and the pepper come from the text.
TEST(Password, EarlierHashesStillVerify) {
  // Keep these literals as they are: a newly generated hash would only show that the current code
  // agrees with itself. They vary the lanes, and the second has a shorter salt and a 24-byte key.
  struct Case {
    const char* hash;
    const char* pepper;
  } cases[] = {
      {"$argon2id$v=19$m=64,t=1,p=1$8u2AogBbGUg6TkMFebn5fA$"
       "IliC5GA7R+BAJe+89hTgcmnqsNl5q+iCP0UrKztvUj8",
       ""},
      {"$argon2id$v=19$m=256,t=2,p=4$JGgRwWBsN24$sn/rKOt/dq3t4LHtNt5X05VqLXCpeY1F", ""},
      {"$argon2id$v=19$m=65536,t=3,p=4$Ej3A0vMBMu+Y224J/rR0kw$"
       "k7cxKXENALd8N8acsXhqA1tfD12gSn1NIajMFAz4+Ms",
       ""},
      {"$argon2id$v=19$m=64,t=1,p=2$vapPJ2EMNog6bX5G/z8sRw$"
       "xo3d2FmTcLUliV/JePvDvhQ3n895INqEjxlyOwvm2r8",
       "spice"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(IsHash(c.hash)) << c.hash;
    EXPECT_TRUE(Verify(Peppered("stored password", c.pepper), c.hash).value()) << c.hash;
    // The wrong password differs only in its last letter, so a near miss must fail as well.
    EXPECT_FALSE(Verify(Peppered("stored passwore", c.pepper), c.hash).value()) << c.hash;
  }
}

}  // namespace
}  // namespace kovra::password

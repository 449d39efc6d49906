/*
 * Tests the cipher and password helpers directly, then the module through its members as a script
 * would use them. The fixture gives each test its own heap, run context and module, so settings
 * changed in one test do not reach another. Within a test the order counts: hashes are made under
 * one setting and judged under the next. Error messages are mostly compared in full, so rewording
 * one in the module means changing it here.
 */
#include "stdlib/crypto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <thread>

#include "crypto/argon2.h"
#include "crypto/codec.h"
#include "crypto/test_vectors.h"
#include "runtime/heap.h"
#include "runtime/instance.h"
#include "runtime/object.h"
#include "stdlib/crypto_cipher.h"
#include "stdlib/crypto_password.h"
#include "stdlib/testing.h"

namespace tavik::stdlib {
namespace {

using runtime::Value;
using testing::CallMember;
using testing::FakeRun;
using testing::MessageOf;
using testing::Show;
namespace c = crypto;
namespace tc = tavik::crypto;

Value S(std::string_view s) { return runtime::NewStr(s); }
Value I(int64_t v) { return runtime::NewInt(v); }

// An object of the given keys and values, in order.
Value Obj(std::vector<std::pair<std::string, Value>> entries) {
  runtime::Ref<runtime::Object> o = runtime::NewObject();
  for (auto& [k, v] : entries) o->Set(k, std::move(v));
  return Value(std::move(o));
}

using tavik::crypto::testing::ReadTable;
using tavik::crypto::testing::Unhex;

// Encrypted texts made by openssl enc (testdata/crypto/make_vectors.sh) decrypt here, and texts
// encrypted here are byte for byte the same.
TEST(CryptoCipher, MatchesOpensslEnc) {
  const auto rows = ReadTable("cipher.tsv");
  // Without this a missing or shortened table would let the loop pass while checking nothing.
  ASSERT_GE(rows.size(), 5u);
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), 4u);
    // The columns are the key text, the iv text, the plain text in hexadecimal and the expected
    // encrypted text.
    const c::CipherKey key = c::DeriveCipherKey(row[0], row[1]);
    const std::string plain = Unhex(row[2]);
    auto enc = c::EncryptText(plain, key);
    ASSERT_TRUE(enc);
    // Nothing in the form is random, so the same key, iv and text must give exactly the same
    // output.
    EXPECT_EQ(*enc, row[3]) << row[2];
    auto dec = c::DecryptText(row[3], key);
    ASSERT_TRUE(dec);
    EXPECT_EQ(*dec, plain) << row[2];
  }
}

// Changing the last byte of the next-to-last block changes the padding byte of the plain text.
TEST(CryptoCipher, WrongPaddingGivesNothing) {
  const c::CipherKey key = c::DeriveCipherKey("k", "i");
  const std::string plain(17, 'x');  // two blocks, fifteen padding bytes
  auto enc = c::EncryptText(plain, key);
  ASSERT_TRUE(enc);
  // Both base64 layers are taken off to reach the 32 raw cipher bytes, which can then be altered
  // one at a time.
  const std::string sealed =
      *tc::DecodeBase64(*tc::DecodeBase64(*enc, tc::Base64Alphabet::kStandard, true),
                        tc::Base64Alphabet::kStandard, true);
  auto reseal = [](std::string bytes) {
    return tc::EncodeBase64(tc::EncodeBase64(bytes, tc::Base64Alphabet::kStandard, true),
                            tc::Base64Alphabet::kStandard, true);
  };
  struct Case {
    uint8_t padding;  // what the last plain byte becomes
    bool readable;
  };
  // 15 leaves the text as it was. 1 is valid too: the last byte alone is the padding and the 15s
  // before it count as text. 14 and 16 are in range but do not match the bytes before them; 0, 17
  // and 0xff are out of range.
  for (const Case k : {Case{15, true}, Case{0, false}, Case{14, false}, Case{16, false},
                       Case{17, false}, Case{0xff, false}, Case{1, true}}) {
    std::string tampered = sealed;
    // In CBC a bit flipped in one cipher block flips the same bit in the next block's plain text.
    // Byte 15 lines up with the last plain byte, which is 15: XOR with 15 cancels it and XOR with
    // k.padding puts the wanted value there.
    tampered[15] = static_cast<char>(tampered[15] ^ 15 ^ k.padding);
    auto dec = c::DecryptText(reseal(tampered), key);
    ASSERT_TRUE(dec);
    EXPECT_EQ(dec->has_value(), k.readable) << int{k.padding};
  }
  // Whole blocks only, and never empty.
  for (const std::string& bad : {sealed.substr(0, 31), std::string(), sealed + "x"}) {
    auto dec = c::DecryptText(reseal(bad), key);
    // The call itself succeeds; the refusal shows in the empty optional inside.
    ASSERT_TRUE(dec);
    EXPECT_FALSE(dec->has_value()) << bad.size();
  }
}

TEST(CryptoPassword, HostileStoredSettingsAnswerFalseAtOnce) {
  // Each would take many GiB, thousands of passes, or is refused by the derivation itself.
  const std::string salt = "$c2FsdHNhbHRzYWx0c2FsdA$a2V5a2V5a2V5";
  // Each text breaks one bound: t=1001 and m=4194305 are one above their limits, and m=15 with p=2
  // is one below the required 16.
  for (std::string settings :
       {"m=4294967295,t=1,p=1", "m=8192,t=4294967295,p=1", "m=8192,t=1001,p=1", "m=8192,t=0,p=1",
        "m=8192,t=1,p=0", "m=15,t=1,p=2", "m=4194305,t=1,p=1"}) {
    const std::string hash = "$argon2id$v=19$" + settings + salt;
    // The text must be readable, or the false below would come from the parser and not from the
    // bounds.
    ASSERT_TRUE(tavik::crypto::ReadArgon2id(hash)) << settings;
    EXPECT_FALSE(c::VerifyArgon2id("pw", hash)) << settings;
  }
}

TEST(CryptoPassword, BcryptShapes) {
  // 4 is the lowest cost the module accepts, which keeps the test quick.
  auto h = c::BcryptHash("hunter2", 4);
  ASSERT_TRUE(h) << h.error().Message();
  // The 7 characters of prefix, cost and separators leave 53 of the 60 for salt and digest.
  EXPECT_TRUE(std::regex_match(*h, std::regex(R"(\$2a\$04\$[./A-Za-z0-9]{53})"))) << *h;
  EXPECT_EQ(c::BcryptCost(*h), 4);
  EXPECT_TRUE(c::BcryptVerify("hunter2", *h));
  EXPECT_FALSE(c::BcryptVerify("hunter3", *h));
  // The three prefixes name one algorithm here.
  for (const char* prefix : {"$2b$", "$2y$"}) {
    // substr(4) drops "$2a$", so only the prefix changes while cost, salt and digest stay.
    EXPECT_TRUE(c::BcryptVerify("hunter2", prefix + h->substr(4))) << prefix;
  }
  // The explicit length of 9 keeps the zero byte in the string. Cut at that byte, the password
  // would be the right one and would match.
  EXPECT_FALSE(c::BcryptVerify(std::string("hunter2\0x", 9), *h));
  EXPECT_FALSE(c::BcryptVerify("hunter2", h->substr(0, 59)));
  EXPECT_FALSE(c::BcryptVerify("hunter2", "$2a$04$!!"));
  EXPECT_FALSE(c::BcryptCost(h->substr(0, 59)));
  // The replaced part has the same length as the original, so the text still has 60 characters and
  // only the cost 03, or the prefix in the next check, can be the reason for refusal.
  EXPECT_FALSE(c::BcryptCost("$2a$03" + h->substr(6)));
  EXPECT_FALSE(c::BcryptCost("$2x$04" + h->substr(6)));

  // 72 bytes is the longest password accepted; the next check goes one byte over.
  EXPECT_TRUE(c::BcryptHash(std::string(72, 'a'), 4));
  // BcryptHash answers a plain base::Error, which MessageOf marks as not being a script error;
  // Crypt wraps it in one of its own.
  EXPECT_EQ(MessageOf(c::BcryptHash(std::string(73, 'a'), 4).error()),
            "<not a script error: bcrypt: parola 72 bayttan uzun olamaz>");
  EXPECT_FALSE(c::BcryptHash(std::string("a\0b", 3), 4));
}

// The module as scripts see it, on a context without an interpreter.
class CryptoModuleTest : public ::testing::Test {
 protected:
  base::Result<Value> Call(std::string_view member, std::vector<Value> args) {
    return CallMember(*module_, member, run_.Context(), std::move(args));
  }
  // Goes the way a script does: the config object, its `set` method, then the native function
  // behind it. The result is handed back, so tests can look at the error or at the returned
  // object.
  base::Result<Value> Set(std::vector<std::pair<std::string, Value>> options) {
    const Value config = module_->Members.at("config");
    const Value set = config.AsInstance()->Methods.at("set");
    const std::vector<Value> args = {Obj(std::move(options))};
    return set.AsNative()->Fn(run_.Context(), args);
  }
  std::string Text(std::string_view member, std::vector<Value> args) {
    auto r = Call(member, std::move(args));
    // The message is built only when the expectation fails, so error() is not called on a
    // successful result.
    EXPECT_TRUE(r) << MessageOf(r.error());
    // After a failed call the empty text lets the test run on with the failure already recorded.
    return r ? std::string(r->text()) : "";
  }
  // Insists on a real boolean, so null or a number is reported instead of passing for false.
  bool Truth(std::string_view member, std::vector<Value> args) {
    auto r = Call(member, std::move(args));
    EXPECT_TRUE(r && r->is(runtime::ValueKind::Bool)) << Show(r);
    return r && r->Truthy();
  }
  // Cheap Argon2id settings so that tests which are not about the defaults run fast.
  void UseCheapArgon() {
    // A failing ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(Set({{"memory", I(8192)}, {"iterations", I(1)}, {"parallelism", I(1)}}));
  }

  // The order of these members matters: the scope needs the heap, and the module is built once
  // both exist. Destruction runs backwards, so the module goes before its heap.
  runtime::Heap heap_;
  runtime::HeapScope scope_{&heap_};
  FakeRun run_;
  runtime::Ref<runtime::Module> module_ = CryptoModule();
};

TEST_F(CryptoModuleTest, Argon2idWithTheDefaults) {
  const std::string hash = Text("crypt", {S("correct horse")});
  // The default lane count depends on the machine running the test, so it is asked for and not
  // written down.
  const std::string p = std::to_string(c::DefaultParallelism());
  // 22 and 43 characters are the unpadded base64 of a 16-byte salt and a 32-byte key.
  EXPECT_TRUE(std::regex_match(hash, std::regex(R"(\$argon2id\$v=19\$m=65536,t=3,p=)" + p +
                                                R"(\$[A-Za-z0-9+/]{22}\$[A-Za-z0-9+/]{43})")))
      << hash;
  // With one digit for p there are 31 characters before the salt, then 22 of salt, a '$' and 43 of
  // key: 97.
  if (p == "4") {
    EXPECT_EQ(hash.size(), 97u);
  }
  // The same password hashed again gets another salt, and so another text.
  EXPECT_NE(Text("crypt", {S("correct horse")}), hash);
  EXPECT_TRUE(Truth("verify", {S("correct horse"), S(hash)}));
  EXPECT_FALSE(Truth("verify", {S("correct horsf"), S(hash)}));
  EXPECT_FALSE(Truth("needs_rehash", {S(hash)}));
  // Raising one cost from 3 to 4 is enough to make the earlier hash outdated.
  ASSERT_TRUE(Set({{"iterations", I(4)}}));
  EXPECT_TRUE(Truth("needs_rehash", {S(hash)}));
}

// Hashes written by earlier builds verify with every build after: lanes, costs and lengths come
// from the text, and the pepper from the call.
TEST_F(CryptoModuleTest, EarlierArgon2idHashesStillVerify) {
  struct Case {
    const char* hash;
    const char* pepper;
  } cases[] = {
      {"$argon2id$v=19$m=8192,t=1,p=1$4gE7Z5hNIbGjWW88hhuLhQ$"
       "UPixNIT0lSLpG+Ivmh41tMJXex4kUolygZb9kMoxjjM",
       ""},
      {"$argon2id$v=19$m=8192,t=2,p=4$TT3NvXKh/EqE1Ah6ejYqMA$"
       "JWCjfi8WEPWxvPkJrtCychAZi+5IRkhtPiXtiLiMm5Q",
       ""},
      {"$argon2id$v=19$m=8192,t=2,p=4$RAo9PV5eNOhUUrQ6Ua2fUA$"
       "o1VKD68GEweHbMiGWfRNWpwCufUuKJEplf+e7jR4M/A",
       "biber"},
      {"$argon2id$v=19$m=65536,t=3,p=4$gO3qegwxR/F+i5N6zb+f+w$"
       "gLev0gTYXX7pQ8JPp7IRcEoUVWKetk6RbLa/IE0z4Ys",
       ""},
  };
  for (const Case& k : cases) {
    // The pepper is given with every call, even when empty, so the module's stored setting has no
    // say.
    const Value pepper = Obj({{"pepper", S(k.pepper)}});
    EXPECT_TRUE(Truth("verify", {S("stored password"), S(k.hash), pepper})) << k.hash;
    // Only the last letter of the password differs.
    EXPECT_FALSE(Truth("verify", {S("stored passwore"), S(k.hash), pepper})) << k.hash;
  }
  // The checks above ran under the default settings although these texts carry other costs. With
  // the cheap settings the first text matches exactly, while the second has t=2 and p=4.
  UseCheapArgon();
  EXPECT_FALSE(Truth("needs_rehash", {S(cases[0].hash)}));
  EXPECT_TRUE(Truth("needs_rehash", {S(cases[1].hash)}));
}

TEST_F(CryptoModuleTest, BcryptProviderAndRehash) {
  UseCheapArgon();
  // Made before the provider is switched, so that a hash of the other kind is at hand below.
  const std::string argon = Text("crypt", {S("pw")});
  auto self = Set({{"provider", S("bcrypt")}});
  ASSERT_TRUE(self);
  EXPECT_TRUE(self->SameAs(module_->Members.at("config")));  // calls chain
  const std::string bcrypt = Text("crypt", {S("pw")});
  EXPECT_EQ(bcrypt.size(), 60u);
  // The default cost of 12 shows in the text, since no cost was set.
  EXPECT_EQ(bcrypt.substr(0, 7), "$2a$12$");
  EXPECT_TRUE(Truth("verify", {S("pw"), S(bcrypt)}));
  EXPECT_TRUE(Truth("verify", {S("pw"), S(argon)}));  // verify reads either kind
  EXPECT_TRUE(Truth("needs_rehash", {S(argon)}));
  EXPECT_FALSE(Truth("needs_rehash", {S(bcrypt)}));
  ASSERT_TRUE(Set({{"cost", I(13)}}));
  EXPECT_TRUE(Truth("needs_rehash", {S(bcrypt)}));
  // The digits 13 match the current cost, but the text is too short to be a bcrypt hash, and that
  // alone asks for a new one.
  EXPECT_TRUE(Truth("needs_rehash", {S("$2a$13$tooshort")}));
}

TEST_F(CryptoModuleTest, OptionsAreCheckedBeforeAnythingChanges) {
  struct Case {
    std::vector<std::pair<std::string, Value>> options;
    const char* message;
  };
  const Case cases[] = {
      {{{"provider", S("BCRYPT")}},
       "crypto: bilinmeyen saglayici \"BCRYPT\" (gecerli: argon2id, bcrypt)"},
      {{{"memory", I(8191)}}, "crypto: memory en az 8192 KiB olmalidir, 8191 verildi"},
      {{{"memory", I(4194305)}}, "crypto: memory en fazla 4194304 KiB olabilir, 4194305 verildi"},
      {{{"iterations", I(0)}}, "crypto: iterations en az 1 olmalidir"},
      {{{"iterations", I(1001)}}, "crypto: iterations en fazla 1000 olabilir"},
      {{{"parallelism", I(256)}}, "crypto: parallelism 1-255 arasinda olmalidir"},
      {{{"parallelism", I(0)}}, "crypto: parallelism 1-255 arasinda olmalidir"},
      {{{"cost", I(3)}}, "crypto: bcrypt maliyeti 4-31 arasinda olmalidir"},
      {{{"cost", I(32)}}, "crypto: bcrypt maliyeti 4-31 arasinda olmalidir"},
      // The first failing check ends the call; earlier good keys are not applied either.
      {{{"provider", S("bcrypt")}, {"cost", I(3)}},
       "crypto: bcrypt maliyeti 4-31 arasinda olmalidir"},
      {{{"cots", I(5)}}, "crypto: bilinmeyen ayar \"cots\"; \"cost\" mi demek istediniz?"},
  };
  UseCheapArgon();
  // Made before the failing calls, so it can show afterwards whether any of them left a trace.
  const std::string before = Text("crypt", {S("pw")});
  for (const Case& k : cases) {
    // The same options go to `config.set` and to `crypt`, which share ApplyOptions and so must
    // give the same message.
    EXPECT_EQ(MessageOf(Set(k.options).error()), k.message);
    EXPECT_EQ(MessageOf(Call("crypt", {S("pw"), Obj(k.options)}).error()), k.message);
  }
  // Had the case with a good provider and a bad cost switched the provider to bcrypt, this
  // Argon2id hash would now count as outdated.
  EXPECT_FALSE(Truth("needs_rehash", {S(before)}));  // nothing changed
  // A value of another kind is ignored; the limits themselves are accepted.
  EXPECT_TRUE(Set({{"memory", S("big")}, {"cost", Value::Float(5)}}));
  // The lowest accepted memory and cost; the table above has the values one below them.
  EXPECT_TRUE(Set({{"memory", I(8192)}, {"cost", I(4)}}));
  // Options are read before the password is looked at.
  EXPECT_EQ(MessageOf(Call("crypt", {S(""), Obj({{"cost", I(2)}})}).error()),
            "crypto: bcrypt maliyeti 4-31 arasinda olmalidir");
  // With no options to complain about, the empty password is what gets reported.
  EXPECT_EQ(MessageOf(Call("crypt", {S("")}).error()), "crypto.crypt: parola bos olamaz");
}

TEST_F(CryptoModuleTest, OptionsOfOneCryptCallAreNotKept) {
  const std::string h = Text("crypt", {S("pw"), Obj({{"provider", S("bcrypt")}, {"cost", I(4)}})});
  EXPECT_EQ(h.substr(0, 7), "$2a$04$");
  EXPECT_TRUE(Truth("needs_rehash", {S(h)}));  // the stored provider is still argon2id
}

TEST_F(CryptoModuleTest, PepperBindsTheHash) {
  UseCheapArgon();
  ASSERT_TRUE(Set({{"pepper", S("p1")}}));
  const std::string argon = Text("crypt", {S("pw")});
  // The call's options change only the provider and the cost; the pepper "p1" still comes from the
  // stored settings.
  const std::string bcrypt =
      Text("crypt", {S("pw"), Obj({{"provider", S("bcrypt")}, {"cost", I(4)}})});
  for (const std::string& h : {argon, bcrypt}) {
    EXPECT_TRUE(Truth("verify", {S("pw"), S(h)}));
    EXPECT_FALSE(Truth("verify", {S("pw"), S(h), Obj({{"pepper", S("p2")}})}));
    // An empty pepper replaces the stored one, so the bare password is checked and does not match.
    EXPECT_FALSE(Truth("verify", {S("pw"), S(h), Obj({{"pepper", S("")}})}));
  }
  // `key` sets the pepper too, and `pepper` wins when both are given.
  ASSERT_TRUE(Set({{"key", S("p2")}}));
  EXPECT_FALSE(Truth("verify", {S("pw"), S(argon)}));
  // `key` stands first in the object here, so `pepper` wins by rule and not by position.
  ASSERT_TRUE(Set({{"key", S("p3")}, {"pepper", S("p1")}}));
  EXPECT_TRUE(Truth("verify", {S("pw"), S(argon)}));

  // A fresh module has no pepper; the option of verify supplies it.
  const runtime::Ref<runtime::Module> fresh = CryptoModule();
  // Works like Call, but on the second module, whose settings are separate from the fixture's.
  auto verify = [&](std::vector<Value> args) {
    return Show(CallMember(*fresh, "verify", run_.Context(), std::move(args)));
  };
  EXPECT_EQ(verify({S("pw"), S(argon)}), "false:bool");
  // `other` is no known setting; `verify` passes over it where `config.set` would fail.
  EXPECT_EQ(verify({S("pw"), S(argon), Obj({{"pepper", S("p1")}, {"other", I(1)}})}), "true:bool");
}

TEST_F(CryptoModuleTest, BcryptRefusesWhatItWouldCut) {
  ASSERT_TRUE(Set({{"provider", S("bcrypt")}, {"cost", I(4)}}));
  const std::string long_pw(100, 'x');
  EXPECT_EQ(MessageOf(Call("crypt", {S(long_pw)}).error()),
            "crypto.crypt: ozet uretilemedi: bcrypt: parola 72 bayttan uzun olamaz");
  // Peppered, any password becomes 64 hexadecimal digits.
  ASSERT_TRUE(Set({{"pepper", S("p")}}));
  const std::string h = Text("crypt", {S(long_pw)});
  EXPECT_TRUE(Truth("verify", {S(long_pw), S(h)}));
  // The extra letter lies beyond the 72 bytes bcrypt reads, yet it counts, because the HMAC covers
  // the whole password.
  EXPECT_FALSE(Truth("verify", {S(long_pw + "y"), S(h)}));
}

TEST_F(CryptoModuleTest, VerifyNeverFailsOnStoredTexts) {
  UseCheapArgon();
  const std::string good = Text("crypt", {S("pw")});
  struct Case {
    std::string hash;
    bool parses;  // as Argon2id, so needs_rehash compares its settings
  };
  // The texts run from no hash at all to well-formed ones with extreme settings. The one with v=18
  // keeps the rest of a good hash, so only its version can be the reason for refusal.
  const Case cases[] = {
      {"", false},
      {"plain", false},
      {"$2y$", false},
      {"$2a$04$" + std::string(53, '!'), false},
      {"$argon2id$v=18" + good.substr(good.find("$m=")), false},
      {"$argon2id$v=19$m=8192,t=1,p=1$c2FsdHNhbHRzYWx0c2FsdA$", false},
      {"$argon2id$v=19$m=8192,t=1,p=1$c2FsdA$a2V5a2V5", true},  // salt under 8 bytes
      {"$argon2id$v=19$m=4294967295,t=4294967295,p=255$c2FsdHNhbHRzYWx0c2FsdA$a2V5", true},
  };
  for (const Case& k : cases) {
    // The answer must be false and not an error, whatever the stored text looks like.
    EXPECT_EQ(Show(Call("verify", {S("pw"), S(k.hash)})), "false:bool") << k.hash;
    // A text that cannot be read always asks for a new hash. Among the readable ones, m=8192 comes
    // with t=1 and p=1, which are the cheap settings, so it does not; the last one differs and
    // does.
    EXPECT_EQ(Truth("needs_rehash", {S(k.hash)}), !k.parses || k.hash.find("m=8192") == k.hash.npos)
        << k.hash;
  }
}

TEST_F(CryptoModuleTest, TokensAndIdentifiers) {
  struct Case {
    std::vector<Value> args;
    size_t length;
  };
  // Unpadded base64 needs 4/3 of the bytes, rounded up: 32 give 43 characters, 16 give 22 and 256
  // give 342. The empty argument list stands for the default of 32.
  for (const Case& k : {Case{{}, 43}, Case{{I(16)}, 22}, Case{{I(256)}, 342}}) {
    const std::string t = Text("token", k.args);
    EXPECT_EQ(t.size(), k.length);
    EXPECT_TRUE(std::regex_match(t, std::regex("[A-Za-z0-9_-]+"))) << t;
  }
  EXPECT_NE(Text("token", {}), Text("token", {}));
  // One below and one above the accepted range.
  for (int64_t n : {15, 257}) {
    EXPECT_EQ(
        MessageOf(Call("token", {I(n)}).error()),
        "crypto.token: uzunluk 16-256 bayt arasinda olmalidir, " + std::to_string(n) + " verildi");
  }
  // A float is refused even when its value is whole and in range.
  EXPECT_EQ(MessageOf(Call("token", {Value::Float(32)}).error()),
            "crypto.token icin 1. parametre tamsayi olmalidir, float64 verildi");
  const std::string id = Text("uuid", {});
  // The fixed 4 is the version of a random UUID, and the class [89ab] holds its variant bits.
  EXPECT_TRUE(std::regex_match(
      id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;
}

TEST_F(CryptoModuleTest, DigestsAndComparison) {
  struct Case {
    const char* member;
    std::vector<Value> args;
    const char* want;
  };
  // Show writes a value as its text and kind, and an error as ERR with its message, so results and
  // failures fit in one table.
  const Case cases[] = {
      {"md5", {S("abc")}, "900150983cd24fb0d6963f7d28e17f72:string"},
      {"sha256",
       {S("abc")},
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad:string"},
      {"hmac", {S("d"), S("")}, "ERR crypto.hmac: anahtar bos olamaz"},
      {"hmac_sha512", {S("d"), S("")}, "ERR crypto.hmac_sha512: anahtar bos olamaz"},
      {"hmac", {S("d")}, "ERR crypto.hmac 2 parametre bekler, 1 verildi"},
      {"compare", {S("abc"), S("abc")}, "true:bool"},
      {"compare", {S("abc"), S("abd")}, "false:bool"},
      {"compare", {S("abc"), S("abcd")}, "false:bool"},
      {"compare", {S(""), S("")}, "true:bool"},
      {"compare",
       {S("abc"), I(1)},
       "ERR crypto.compare icin 2. parametre metin olmalidir, int8 verildi"},
      {"uuid", {I(1)}, "ERR crypto.uuid 0 parametre bekler, 1 verildi"},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(Show(Call(k.member, k.args)), k.want) << k.member;
  }
  // The digests are 32 and 64 bytes long, and hexadecimal doubles that.
  EXPECT_EQ(Text("hmac", {S("abc"), S("key")}).size(), 64u);
  EXPECT_EQ(Text("hmac_sha512", {S("abc"), S("key")}).size(), 128u);
}

TEST_F(CryptoModuleTest, EncryptAndDecrypt) {
  const Value opts = Obj({{"key", S("secret")}, {"iv", S("vector")}});
  // Padding turns the empty text into 16 bytes, which base64 makes 24 characters and then 32.
  const std::string empty = Text("encrypt", {S(""), opts});
  EXPECT_EQ(empty, "TU9vTnlrRUU5RXo0cnRDQkJBV0hjQT09");  // one block of padding
  // An empty text comes back as a string, not as the null that stands for unreadable input.
  EXPECT_EQ(Show(Call("decrypt", {S(empty), opts})), ":string");
  // Longer than one block and not plain ASCII, so chaining and multi-byte characters are both
  // exercised.
  const std::string text = "g\xc3\xbczel bir metin, on alti bayttan uzun";
  const std::string enc = Text("encrypt", {S(text), opts});
  EXPECT_EQ(Text("decrypt", {S(enc), opts}), text);

  // White space around the text and around the inner base64 text is ignored.
  const std::string inner = *tc::DecodeBase64(enc, tc::Base64Alphabet::kStandard, true);
  // The inner spaces are added before the outer encoding, so trimming only the outside would not
  // remove them.
  const std::string spaced =
      tc::EncodeBase64(" \n" + inner + "\r\n", tc::Base64Alphabet::kStandard, true);
  EXPECT_EQ(Text("decrypt", {S("\t" + spaced + " \n"), opts}), text);

  // `inner` has one base64 layer where two are expected, so the second decoding has nothing
  // readable to work on.
  for (const std::string& bad : {std::string("not base64!"), inner, std::string("")}) {
    EXPECT_EQ(Show(Call("decrypt", {S(bad), opts})), "null:null?") << bad;
  }
  // Another key gives null or a wrong text, never an error.
  auto other = Call("decrypt", {S(enc), Obj({{"key", S("secreT")}, {"iv", S("vector")}})});
  ASSERT_TRUE(other) << MessageOf(other.error());
  // Display works on null as well as on a text, so one comparison covers both outcomes.
  EXPECT_NE(other->Display(), text);

  struct Case {
    Value options;
    const char* message;
  };
  const Case cases[] = {
      {Obj({{"key", S("k")}}), "crypto: iv gereklidir"},
      {Obj({{"iv", S("i")}}), "crypto: key gereklidir"},
      {Obj({{"key", S("")}, {"iv", S("i")}}), "crypto: key gereklidir"},
      {Obj({{"key", I(1)}, {"iv", S("i")}}), "crypto: key gereklidir"},
      {Obj({{"key", S("k")}, {"iv", S("i")}, {"mode", S("cbc")}}),
       "crypto: bilinmeyen ayar \"mode\" (gecerli ayarlar: iv, key)"},
  };
  // Both functions read their options through the same helper, so one message serves for each pair
  // of calls.
  for (const Case& k : cases) {
    EXPECT_EQ(MessageOf(Call("encrypt", {S("x"), k.options}).error()), k.message);
    EXPECT_EQ(MessageOf(Call("decrypt", {S(enc), k.options}).error()), k.message);
  }
}

TEST_F(CryptoModuleTest, Providers) {
  EXPECT_EQ(module_->Members.at("providers").Display(),
            "{ARGON2ID: \"argon2id\", BCRYPT: \"bcrypt\"}");
  // Twelve functions plus `config` and `providers`; adding or removing a member means changing
  // this number.
  EXPECT_EQ(module_->MemberNames().size(), 14u);
}

}  // namespace
}  // namespace tavik::stdlib

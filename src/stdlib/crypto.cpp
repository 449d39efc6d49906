/*
 * Builds the `crypto` module that scripts call. Its functions check the count and kinds of their
 * arguments, hand the work to the hashing, cipher and digest helpers, and answer a script value or
 * an error worded for the script. Each module value owns one set of settings behind a mutex:
 * `config.set` changes it under the lock, while the password functions take a snapshot and do
 * their slow hashing unlocked. Options given to a single `crypt` or `verify` call affect that
 * call's copy alone. The other functions keep no state.
 */
#include "stdlib/crypto.h"

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

#include "crypto/argon2.h"
#include "crypto/codec.h"
#include "crypto/digest.h"
#include "crypto/secure.h"
#include "runtime/instance.h"
#include "runtime/object.h"
#include "stdlib/args.h"
#include "stdlib/crypto_cipher.h"
#include "stdlib/crypto_password.h"
#include "stdlib/identifiers.h"

namespace tavik::stdlib {

namespace {

using runtime::Value;
using runtime::ValueKind;
namespace c = crypto;
namespace tc = tavik::crypto;

// Matched exactly against the `provider` option, so "BCRYPT" is refused, and shown to scripts
// through `providers`.
constexpr std::string_view kArgon2id = "argon2id";
constexpr std::string_view kBcrypt = "bcrypt";

// The settings `crypt` and `needs_rehash` work with; copied whole so a call sees one
// consistent set.
struct Settings {
  std::string provider{kArgon2id};
  std::string pepper;
  // The lane count comes from the machine, so a hash made with p=4 reads as outdated to
  // `needs_rehash` where the default is 2.
  c::Argon2Params argon{.parallelism = c::DefaultParallelism()};
  // ApplyOptions holds this to 4-31, so the narrowing to int in Crypt loses nothing.
  int64_t bcrypt_cost = 12;
};

// The settings of one module value, changed only by `config.set`.
struct SharedSettings {
  Settings Snapshot() {
    std::lock_guard lock(mu);
    return settings;
  }
  std::mutex mu;
  Settings settings;
};

// The null test lets the result of a lookup be passed straight in; after a true answer the pointer
// may be dereferenced.
bool IsText(const Value* v) { return v && (v->is(ValueKind::Str) || v->is(ValueKind::Raw)); }
// Folds a missing option and one of another kind into the same null, so {"cost": 5.0} is passed
// over and the earlier cost stays.
const Value* IntOrNull(const Value* v) { return v && v->is(ValueKind::Int) ? v : nullptr; }

// Applies an options object to `s`; on an error `s` is left as it was.
base::Status ApplyOptions(const Context& ctx, const runtime::Object& options, Settings& s) {
  static constexpr std::array<std::string_view, 7> kKeys = {
      "provider", "pepper", "key", "memory", "iterations", "parallelism", "cost"};
  // Names are checked before values: a misspelt key fails the call, while a wrong kind of value
  // under a known key does not.
  if (auto st = CheckKeys(ctx, "crypto", options, kKeys); !st) return st;
  // All changes go to a copy. With {"provider": "bcrypt", "cost": 3} the provider is accepted
  // before the cost fails, and `s` must still hold the old provider.
  Settings next = s;
  if (const Value* v = options.Get("provider"); IsText(v)) {
    if (v->text() != kArgon2id && v->text() != kBcrypt) {
      return ctx.Errorf("crypto: bilinmeyen saglayici %q (gecerli: %s, %s)", v->text(), kArgon2id,
                        kBcrypt);
    }
    next.provider = std::string(v->text());
  }
  // `pepper` wins over `key`, which is read only when `pepper` is missing or not a text. An empty
  // text is accepted and turns the pepper off.
  if (const Value* v = options.Get("pepper"); IsText(v)) {
    next.pepper = std::string(v->text());
  } else if (const Value* k = options.Get("key"); IsText(k)) {
    next.pepper = std::string(k->text());
  }
  if (const Value* v = IntOrNull(options.Get("memory"))) {
    // The range is tested on the 64-bit value, so a negative or huge number cannot wrap into it
    // when narrowed. The floor of 8192 KiB also covers the 8 KiB per lane that VerifyArgon2id
    // demands, at most 8 * 255 = 2040.
    const int64_t m = v->int_value();
    if (m < 8192) return ctx.Errorf("crypto: memory en az 8192 KiB olmalidir, %d verildi", m);
    // Beyond this a stored hash would be refused by verify: never write one.
    if (m > c::kArgon2MaxMemory) {
      return ctx.Errorf("crypto: memory en fazla %d KiB olabilir, %d verildi", c::kArgon2MaxMemory,
                        m);
    }
    next.argon.memory = static_cast<uint32_t>(m);
  }
  if (const Value* v = IntOrNull(options.Get("iterations"))) {
    const int64_t t = v->int_value();
    if (t < 1) return ctx.Errorf("crypto: iterations en az 1 olmalidir");
    if (t > c::kArgon2MaxIterations) {
      return ctx.Errorf("crypto: iterations en fazla %d olabilir", c::kArgon2MaxIterations);
    }
    next.argon.iterations = static_cast<uint32_t>(t);
  }
  if (const Value* v = IntOrNull(options.Get("parallelism"))) {
    const int64_t p = v->int_value();
    // The upper end equals kArgon2MaxParallelism, the bound VerifyArgon2id puts on a stored lane
    // count.
    if (p < 1 || p > 255) return ctx.Errorf("crypto: parallelism 1-255 arasinda olmalidir");
    next.argon.parallelism = static_cast<uint32_t>(p);
  }
  if (const Value* v = IntOrNull(options.Get("cost"))) {
    const int64_t cost = v->int_value();
    // The cost is an exponent of two: 12 means 4096 rounds, and each step up doubles the time.
    // BcryptCost accepts the same range.
    if (cost < 4 || cost > 31) {
      return ctx.Errorf("crypto: bcrypt maliyeti %d-%d arasinda olmalidir", 4, 31);
    }
    next.bcrypt_cost = cost;
  }
  s = std::move(next);
  return {};
}

// What is hashed in place of the password: with a pepper, the hexadecimal HMAC-SHA256 of the
// password under it.
std::string Peppered(std::string_view password, std::string_view pepper) {
  // With a pepper the result is 64 digits whatever the password's length, which fits bcrypt's 72
  // bytes and holds no zero byte. Setting, changing or dropping the pepper changes this input, so
  // hashes made before stop matching.
  if (pepper.empty()) return std::string(password);
  return tc::LowerHex(tc::Hmac(tc::HmacHash::kSha256, pepper, password));
}

// `n` bytes from the secure random source.
base::Result<std::string> RandomText(size_t n) {
  std::string out(n, '\0');
  if (auto st = RandomBytes({reinterpret_cast<unsigned char*>(out.data()), n}); !st) {
    return st.error();
  }
  return out;
}

// Folds the pepper into the password, then lets the provider choose: BcryptHash draws its own
// salt, HashArgon2id is given one from here. The resulting text carries its salt and costs, so
// `verify` needs nothing else but the pepper.
base::Result<Value> Crypt(const Context& ctx, Args args, SharedSettings& shared) {
  constexpr std::string_view kName = "crypto.crypt";
  if (auto st = WantArgs(ctx, kName, args, 1, 2); !st) return st.error();
  auto password = ArgText(ctx, kName, args, 0);
  if (!password) return password.error();
  Settings s = shared.Snapshot();
  if (args.size() > 1) {
    auto options = ArgObject(ctx, kName, args, 1);
    if (!options) return options.error();
    if (auto st = ApplyOptions(ctx, **options, s); !st) return st.error();
  }
  // Tested before the pepper is applied, since a peppered empty password would be 64 digits and no
  // longer look empty.
  if (password->empty()) return ctx.Errorf("crypto.crypt: parola bos olamaz");
  const std::string input = Peppered(*password, s.pepper);

  if (s.provider == kBcrypt) {
    base::Result<std::string> hash = c::BcryptHash(input, static_cast<int>(s.bcrypt_cost));
    if (!hash) return ctx.Errorf("crypto.crypt: ozet uretilemedi: %v", hash.error());
    return runtime::NewStr(std::move(*hash));
  }
  // A new salt for each call makes two hashes of one password differ.
  base::Result<std::string> salt = RandomText(s.argon.salt_length);
  if (!salt) return ctx.Errorf("crypto.crypt: rastgelelik okunamadi: %v", salt.error());
  base::Result<std::string> hash = c::HashArgon2id(input, *salt, s.argon);
  if (!hash) return ctx.Errorf("crypto.crypt: ozet uretilemedi: %v", hash.error());
  return runtime::NewStr(std::move(*hash));
}

// The stored text picks the algorithm, not the configured provider, so older hashes still verify
// after the provider is changed. A wrong pepper gives false, just as a wrong password does.
base::Result<Value> Verify(const Context& ctx, Args args, SharedSettings& shared) {
  constexpr std::string_view kName = "crypto.verify";
  if (auto st = WantArgs(ctx, kName, args, 2, 3); !st) return st.error();
  auto password = ArgText(ctx, kName, args, 0);
  if (!password) return password.error();
  auto hash = ArgText(ctx, kName, args, 1);
  if (!hash) return hash.error();
  std::string pepper = shared.Snapshot().pepper;
  if (args.size() > 2) {
    auto options = ArgObject(ctx, kName, args, 2);
    if (!options) return options.error();
    // The options are not run through CheckKeys, so unknown keys are passed over. An empty
    // `pepper` overrides the stored one and checks the bare password.
    if (const Value* v = (*options)->Get("pepper"); IsText(v)) pepper = std::string(v->text());
  }
  const std::string input = Peppered(*password, pepper);
  // Any text without a bcrypt prefix goes to the Argon2id reader, which answers false for what it
  // cannot read.
  if (c::HasBcryptPrefix(*hash)) return Value::Bool(c::BcryptVerify(input, *hash));
  return Value::Bool(c::VerifyArgon2id(input, *hash));
}

// Compares the costs written in the hash with the current settings; any difference gives true, a
// lower setting as much as a higher one. The text does not tell the pepper, so that plays no part.
base::Result<Value> NeedsRehash(const Context& ctx, Args args, SharedSettings& shared) {
  constexpr std::string_view kName = "crypto.needs_rehash";
  if (auto st = WantArgs(ctx, kName, args, 1, 1); !st) return st.error();
  auto hash = ArgText(ctx, kName, args, 0);
  if (!hash) return hash.error();
  const Settings s = shared.Snapshot();
  if (s.provider == kBcrypt) {
    // An Argon2id text and a malformed bcrypt text both yield no cost, and so both ask for a new
    // hash.
    const std::optional<int> cost = c::BcryptCost(*hash);
    return Value::Bool(!cost || *cost != s.bcrypt_cost);
  }
  if (c::HasBcryptPrefix(*hash)) return Value::Bool(true);
  const std::optional<tc::Argon2idHash> parsed = tc::ReadArgon2id(*hash);
  // For example m=8192,t=2,p=4 against settings of 8192, 1 and 1 gives true. Salt and key lengths
  // are not compared.
  return Value::Bool(!parsed || parsed->cost.memory != s.argon.memory ||
                     parsed->cost.iterations != s.argon.iterations ||
                     parsed->cost.parallelism != s.argon.parallelism);
}

base::Result<Value> Token(const Context& ctx, Args args) {
  constexpr std::string_view kName = "crypto.token";
  if (auto st = WantArgs(ctx, kName, args, 0, 1); !st) return st.error();
  int64_t length = 32;
  if (!args.empty()) {
    auto n = ArgInt(ctx, kName, args, 0);
    if (!n) return n.error();
    length = *n;
  }
  // The length counts random bytes, not characters: 32 bytes become 43 characters. Testing before
  // the cast also keeps a negative number from turning into a huge size.
  if (length < 16 || length > 256) {
    return ctx.Errorf("crypto.token: uzunluk 16-256 bayt arasinda olmalidir, %d verildi", length);
  }
  base::Result<std::string> bytes = RandomText(static_cast<size_t>(length));
  if (!bytes) return ctx.Errorf("crypto.token: rastgelelik okunamadi: %v", bytes.error());
  return runtime::NewStr(tc::EncodeBase64(*bytes, tc::Base64Alphabet::kURLSafe, false));
}

base::Result<Value> UUID(const Context& ctx, Args args) {
  if (auto st = WantArgs(ctx, "crypto.uuid", args, 0, 0); !st) return st.error();
  std::string id = NewUUID();
  // NewUUID reports failure as an empty string, so it is turned into an error here.
  if (id.empty()) return ctx.Errorf("crypto.uuid: rastgelelik okunamadi");
  return runtime::NewStr(std::move(id));
}

base::Result<Value> HmacFn(const Context& ctx, Args args, tc::HmacHash hash,
                           std::string_view name) {
  if (auto st = WantArgs(ctx, name, args, 2, 2); !st) return st.error();
  auto data = ArgText(ctx, name, args, 0);
  if (!data) return data.error();
  auto key = ArgText(ctx, name, args, 1);
  if (!key) return key.error();
  if (key->empty()) return ctx.Errorf("%s: anahtar bos olamaz", name);
  // Scripts give the data first and the key second, but tc::Hmac takes the key first. Both are
  // texts, so the compiler would not notice a swap.
  return runtime::NewStr(tc::LowerHex(tc::Hmac(hash, *key, *data)));
}

// Both texts may have any length, because DeriveCipherKey digests them. A missing, empty or
// non-text value is refused, and the key is reported before the iv.
base::Result<c::CipherKey> CipherKeyOf(const Context& ctx, const runtime::Object& options) {
  static constexpr std::array<std::string_view, 2> kKeys = {"key", "iv"};
  if (auto st = CheckKeys(ctx, "crypto", options, kKeys); !st) return st.error();
  const Value* key = options.Get("key");
  if (!IsText(key) || key->text().empty()) return ctx.Errorf("crypto: key gereklidir");
  const Value* iv = options.Get("iv");
  if (!IsText(iv) || iv->text().empty()) return ctx.Errorf("crypto: iv gereklidir");
  return c::DeriveCipherKey(key->text(), iv->text());
}

// The text and the derived key of `encrypt` and `decrypt`.
struct CipherArgs {
  // A view, not a copy: the argument it was read from must outlive this struct.
  std::string_view text;
  c::CipherKey key;
};
base::Result<CipherArgs> ReadCipherArgs(const Context& ctx, Args args, std::string_view name) {
  if (auto st = WantArgs(ctx, name, args, 2, 2); !st) return st.error();
  auto text = ArgText(ctx, name, args, 0);
  if (!text) return text.error();
  auto options = ArgObject(ctx, name, args, 1);
  if (!options) return options.error();
  auto key = CipherKeyOf(ctx, **options);
  if (!key) return key.error();
  return CipherArgs{*text, std::move(*key)};
}

base::Result<Value> Encrypt(const Context& ctx, Args args) {
  auto in = ReadCipherArgs(ctx, args, "crypto.encrypt");
  if (!in) return in.error();
  base::Result<std::string> out = c::EncryptText(in->text, in->key);
  if (!out) return ctx.Errorf("crypto.encrypt: anahtar kurulamadi: %v", out.error());
  return runtime::NewStr(std::move(*out));
}

base::Result<Value> Decrypt(const Context& ctx, Args args) {
  auto in = ReadCipherArgs(ctx, args, "crypto.decrypt");
  if (!in) return in.error();
  base::Result<std::optional<std::string>> out = c::DecryptText(in->text, in->key);
  if (!out) return ctx.Errorf("crypto.decrypt: anahtar kurulamadi: %v", out.error());
  // The outer result tells whether the cipher ran, the inner optional whether the text was
  // readable. Unreadable input is null to the script, not an error.
  if (!*out) return Value::Null();
  return runtime::NewStr(std::move(**out));
}

// A member of one text argument answering a text; a digest that can fail (its library cannot
// be loaded) fails the call with the reason.
template <auto Digest>
runtime::NativeFn DigestFn(std::string name) {
  return [name = std::move(name)](const Context& ctx, Args args) -> base::Result<Value> {
    if (auto st = WantArgs(ctx, name, args, 1, 1); !st) return st.error();
    auto text = ArgText(ctx, name, args, 0);
    if (!text) return text.error();
    // Chosen at compile time from the return type of Digest: a plain string is used directly,
    // anything else is unwrapped as a result. Only the fitting branch is instantiated, as a plain
    // string has no error() to call.
    if constexpr (std::is_same_v<decltype(Digest(*text)), std::string>) {
      return runtime::NewStr(Digest(*text));
    } else {
      auto digest = Digest(*text);
      if (!digest) return ctx.Errorf("%s: %v", name, digest.error());
      return runtime::NewStr(std::move(*digest));
    }
  };
}

base::Result<Value> Compare(const Context& ctx, Args args) {
  constexpr std::string_view kName = "crypto.compare";
  if (auto st = WantArgs(ctx, kName, args, 2, 2); !st) return st.error();
  auto a = ArgText(ctx, kName, args, 0);
  if (!a) return a.error();
  auto b = ArgText(ctx, kName, args, 1);
  if (!b) return b.error();
  return Value::Bool(tc::ConstantTimeEqual(*a, *b));
}

// The method holds its own shared_ptr, so the settings stay alive even if a script keeps the
// config object and drops the module.
Value ConfigObject(std::shared_ptr<SharedSettings> shared) {
  runtime::Ref<runtime::Instance> config = runtime::NewInstance("crypto_config");
  const Value self(config);
  config->Methods["set"] = Value(runtime::NewBoundNative(
      "crypto.config.set", self,
      [shared](const Context& ctx, const Value& bound, Args args) -> base::Result<Value> {
        constexpr std::string_view kName = "crypto.config.set";
        if (auto st = WantArgs(ctx, kName, args, 1, 1); !st) return st.error();
        auto options = ArgObject(ctx, kName, args, 0);
        if (!options) return options.error();
        // Held across the whole read, check and write, so two calls at once cannot lose each
        // other's keys.
        std::lock_guard lock(shared->mu);
        if (auto st = ApplyOptions(ctx, **options, shared->settings); !st) return st.error();
        return bound;
      }));
  return self;
}

Value ProvidersObject() {
  runtime::Ref<runtime::Object> o = runtime::NewObject();
  o->Set("ARGON2ID", runtime::NewStr(kArgon2id));
  o->Set("BCRYPT", runtime::NewStr(kBcrypt));
  return Value(std::move(o));
}

}  // namespace

runtime::Ref<runtime::Module> CryptoModule() {
  auto shared = std::make_shared<SharedSettings>();
  auto m = runtime::NewModule("crypto");
  // Adapts a function that wants the settings to the plain native signature. `shared` is captured
  // by copy because the native function outlives this one.
  auto with_settings = [&](const char* name, auto fn) {
    m->Members[name] = Value(runtime::NewNative(
        std::string("crypto.") + name,
        [shared, fn](const Context& ctx, Args args) { return fn(ctx, args, *shared); }));
  };
  auto plain = [&](const char* name, runtime::NativeFn fn) {
    m->Members[name] = Value(runtime::NewNative(std::string("crypto.") + name, std::move(fn)));
  };
  m->Members["config"] = ConfigObject(shared);
  m->Members["providers"] = ProvidersObject();
  with_settings("crypt", Crypt);
  with_settings("verify", Verify);
  with_settings("needs_rehash", NeedsRehash);
  plain("token", Token);
  plain("uuid", UUID);
  plain("hmac", [](const Context& ctx, Args args) {
    return HmacFn(ctx, args, tc::HmacHash::kSha256, "crypto.hmac");
  });
  plain("hmac_sha512", [](const Context& ctx, Args args) {
    return HmacFn(ctx, args, tc::HmacHash::kSha512, "crypto.hmac_sha512");
  });
  plain("encrypt", Encrypt);
  plain("decrypt", Decrypt);
  plain("md5", DigestFn<tc::Md5Hex>("crypto.md5"));
  plain("sha256", DigestFn<tc::Sha256Hex>("crypto.sha256"));
  plain("compare", Compare);
  return m;
}

}  // namespace tavik::stdlib

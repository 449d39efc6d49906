/*
 * Makes argon2id texts from passwords and checks passwords against them. Stored texts pass through
 * Decode, which Verify, IsHash and CostOf share, so the three agree on what counts as a hash. For
 * a peppered value, ResolvePepper finds the key and Peppered derives the text that is then given
 * to Hash or Verify; both sides need the same pepper or the check fails. Nothing is kept between
 * calls.
 */
#include "kovra/password/password.h"

#include <cstdlib>
#include <optional>
#include <vector>

#include "base/format.h"
#include "crypto/argon2.h"
#include "crypto/codec.h"
#include "crypto/digest.h"
#include "crypto/random.h"
#include "crypto/secure.h"

namespace kovra::password {

namespace {

namespace crypto = tavik::crypto;
using storage::Errorf;

// An encoded hash within the bounds Kovra accepts: a text that begins with "$", memory 8 KiB to
// 2 GiB (and 8 KiB a lane), 1 to 100 passes, 1 to 255 lanes, a salt of 8 bytes or more and a
// hash of 16 or more.
std::optional<crypto::Argon2idHash> Decode(std::string_view text) {
  if (!text.starts_with('$')) return std::nullopt;
  std::optional<crypto::Argon2idHash> d = crypto::ReadArgon2id(text);
  if (!d) return std::nullopt;
  const crypto::Argon2Cost& c = d->cost;
  // The upper limits cap the work a stored text can demand from Verify. The last test is per lane:
  // m=16 with p=4 fails because 16 is below 32.
  if (c.memory < 8 || c.memory > 2097152 || c.iterations < 1 || c.iterations > 100 ||
      c.parallelism < 1 || c.memory < 8 * c.parallelism) {
    return std::nullopt;
  }
  if (d->salt.size() < 8 || d->key.size() < 16) return std::nullopt;
  return d;
}

}  // namespace

Status Validate(std::string_view password) {
  size_t count = 0;
  for (size_t i = 0; i < password.size(); ++count) {
    const uint8_t c = uint8_t(password[i]);
    // The top bits of the first byte give the sequence length: 0xC3 shifted by 5 is 6, so 2 bytes.
    // A continuation byte such as 0xA7 cannot start one and gives 0.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = n > 0 && i + n <= password.size();
    for (size_t k = 1; ok && k < n; ++k) ok = (uint8_t(password[i + k]) & 0xC0) == 0x80;
    // A broken sequence advances one byte, so the next byte is tried as a start: 0xC3 followed by
    // 'a' counts as two characters.
    i += ok ? n : 1;
  }
  if (count < 8) return Errorf("password must be at least %d characters", 8);
  return {};
}

Result<std::string> Hash(std::string_view password, const Params& p) {
  // SaltLen is signed, so it must be checked before the cast to size_t turns a negative value into
  // a huge one.
  if (p.SaltLen <= 0 || p.KeyLen == 0) return Errorf("argon2id: invalid salt or key length");
  std::vector<uint8_t> salt(size_t(p.SaltLen));
  crypto::MustFillRandom(salt);
  auto encoded = crypto::Argon2idEncode(password, salt, {p.Memory, p.Time, p.Threads}, p.KeyLen);
  if (!encoded) return encoded.error();
  return std::move(*encoded);
}

// The costs come from the encoded text, so hashes made under other parameters still verify. False
// means a mismatch; an error means no answer could be reached.
Result<bool> Verify(std::string_view password, std::string_view encoded) {
  const std::optional<crypto::Argon2idHash> d = Decode(encoded);
  if (!d) return ErrInvalidHash;
  auto ok = crypto::Argon2idVerify(password, *d);
  if (!ok) return ok.error();
  return *ok;
}

bool IsHash(std::string_view text) { return Decode(text).has_value(); }

std::optional<Params> CostOf(std::string_view encoded) {
  const std::optional<crypto::Argon2idHash> d = Decode(encoded);
  if (!d) return std::nullopt;
  return Params{.Memory = d->cost.memory,
                .Time = d->cost.iterations,
                .Threads = uint8_t(d->cost.parallelism),
                .SaltLen = int(d->salt.size()),
                .KeyLen = uint32_t(d->key.size())};
}

std::string Peppered(std::string_view password, std::string_view pepper) {
  if (pepper.empty()) return std::string(password);
  std::string mac = crypto::Hmac(crypto::HmacHash::kSha256, pepper, password);
  std::string hex = crypto::LowerHex(mac);
  // Wipes the raw MAC only; the hex copy goes to the caller.
  crypto::Wipe(std::span<char>(mac));
  return hex;
}

Result<std::string> ResolvePepper(std::string_view source) {
  if (source.empty()) return std::string();
  if (source.substr(0, 4) == "env:") {
    const std::string name(source.substr(4));
    const char* value = std::getenv(name.c_str());
    // An empty value is refused like a missing one, because Peppered would take it as no pepper
    // and hash the bare password.
    if (value == nullptr || *value == '\0') {
      return Errorf("pepper environment variable %s is not set", name);
    }
    return std::string(value);
  }
  return Errorf("unknown pepper source %q (use env:NAME)", source);
}

}  // namespace kovra::password

#include "kovra/password/password.h"

#include <argon2.h>
#include <sodium.h>

#include <charconv>
#include <cstdlib>
#include <vector>

#include "kovra/storage/cipher.h"

namespace kovra::password {

namespace {

using storage::Errorf;

struct Decoded {
  uint32_t memory = 0;
  uint32_t time = 0;
  uint32_t threads = 0;
  std::vector<uint8_t> salt;
  std::vector<uint8_t> hash;
};

std::string Base64(const uint8_t* data, size_t n) {
  const int variant = sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
  std::string out(sodium_base64_encoded_len(n, variant), '\0');
  sodium_bin2base64(out.data(), out.size(), data, n, variant);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

bool Unbase64(std::string_view text, std::vector<uint8_t>& out) {
  out.resize(text.size());
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0 ||
      end != text.data() + text.size()) {
    return false;
  }
  out.resize(len);
  return true;
}

// Reads a decimal number at the front of `s` that fits `max`, and drops it from `s`.
bool Number(std::string_view& s, uint64_t max, uint32_t& out) {
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || v > max) return false;
  s.remove_prefix(size_t(ptr - s.data()));
  out = uint32_t(v);
  return true;
}

bool Take(std::string_view& s, std::string_view prefix) {
  if (s.substr(0, prefix.size()) != prefix) return false;
  s.remove_prefix(prefix.size());
  return true;
}

// hash = "$argon2id$v=" num "$m=" num ",t=" num ",p=" num "$" b64 "$" b64
bool Decode(std::string_view text, Decoded& d) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t dollar = text.find('$', start);
    parts.push_back(text.substr(start, dollar - start));
    if (dollar == std::string_view::npos) break;
    start = dollar + 1;
  }
  if (parts.size() != 6 || !parts[0].empty() || parts[1] != "argon2id") return false;
  std::string_view v = parts[2];
  uint32_t version = 0;
  if (!Take(v, "v=") || !Number(v, UINT32_MAX, version) || version != 19) return false;
  std::string_view m = parts[3];
  if (!Take(m, "m=") || !Number(m, UINT32_MAX, d.memory) || !Take(m, ",t=") ||
      !Number(m, UINT32_MAX, d.time) || !Take(m, ",p=") || !Number(m, 255, d.threads)) {
    return false;
  }
  if (d.memory < 8 || d.memory > 2097152 || d.time < 1 || d.time > 100 || d.threads < 1) {
    return false;
  }
  // Argon2 needs 8 KiB per lane; fewer is a damaged hash, not a hashing failure.
  if (d.memory < 8 * d.threads) return false;
  return Unbase64(parts[4], d.salt) && d.salt.size() >= 8 && Unbase64(parts[5], d.hash) &&
         d.hash.size() >= 16;
}

}  // namespace

Status Validate(std::string_view password) {
  size_t count = 0;
  for (size_t i = 0; i < password.size(); ++count) {
    const uint8_t c = uint8_t(password[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = n > 0 && i + n <= password.size();
    for (size_t k = 1; ok && k < n; ++k) ok = (uint8_t(password[i + k]) & 0xC0) == 0x80;
    i += ok ? n : 1;
  }
  if (count < 8) return Errorf("password must be at least %d characters", 8);
  return {};
}

Result<std::string> Hash(std::string_view password, const Params& p) {
  storage::SodiumInit();
  if (p.SaltLen <= 0 || p.KeyLen == 0) return Errorf("argon2id: invalid salt or key length");
  std::vector<uint8_t> salt(size_t(p.SaltLen)), hash(p.KeyLen);
  randombytes_buf(salt.data(), salt.size());
  const int rc = argon2id_hash_raw(p.Time, p.Memory, p.Threads, password.data(), password.size(),
                                   salt.data(), salt.size(), hash.data(), hash.size());
  if (rc != ARGON2_OK) return Errorf("argon2id: %s", argon2_error_message(rc));
  return tavik::base::Sprintf("$argon2id$v=%d$m=%d,t=%d,p=%d$%s$%s", 19, p.Memory, p.Time,
                              int(p.Threads), Base64(salt.data(), salt.size()),
                              Base64(hash.data(), hash.size()));
}

Result<bool> Verify(std::string_view password, std::string_view encoded) {
  Decoded d;
  if (!Decode(encoded, d)) return ErrInvalidHash;
  std::vector<uint8_t> got(d.hash.size());
  const int rc = argon2id_hash_raw(d.time, d.memory, d.threads, password.data(), password.size(),
                                   d.salt.data(), d.salt.size(), got.data(), got.size());
  if (rc != ARGON2_OK) return Errorf("argon2id: %s", argon2_error_message(rc));
  storage::SodiumInit();
  return sodium_memcmp(got.data(), d.hash.data(), got.size()) == 0;
}

bool IsHash(std::string_view text) {
  Decoded d;
  return Decode(text, d);
}

std::string Peppered(std::string_view password, std::string_view pepper) {
  if (pepper.empty()) return std::string(password);
  storage::SodiumInit();
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, reinterpret_cast<const uint8_t*>(pepper.data()), pepper.size());
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const uint8_t*>(password.data()),
                                password.size());
  uint8_t mac[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_final(&st, mac);
  char hex[2 * sizeof mac + 1];
  sodium_bin2hex(hex, sizeof hex, mac, sizeof mac);
  sodium_memzero(&st, sizeof st);
  return std::string(hex, 2 * sizeof mac);
}

Result<std::string> ResolvePepper(std::string_view source) {
  if (source.empty()) return std::string();
  if (source.substr(0, 4) == "env:") {
    const std::string name(source.substr(4));
    const char* value = std::getenv(name.c_str());
    if (value == nullptr || *value == '\0') {
      return Errorf("pepper environment variable %s is not set", name);
    }
    return std::string(value);
  }
  return Errorf("unknown pepper source %q (use env:NAME)", source);
}

}  // namespace kovra::password

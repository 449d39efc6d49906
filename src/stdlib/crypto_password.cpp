/*
 * Makes and checks password hash texts of two kinds, Argon2id through the project's own encoder
 * and bcrypt through the system's crypt functions. Making a hash reports failures as errors, while
 * checking one folds every failure into false. A stored text supplies its own salt and costs, and
 * for Argon2id these are held against fixed bounds before anything is derived.
 */
#include "stdlib/crypto_password.h"

#include <crypt.h>

#include <algorithm>
#include <memory>
#include <thread>

#include "crypto/argon2.h"
#include "crypto/secure.h"
#include "stdlib/identifiers.h"

namespace tavik::stdlib::crypto {

namespace {

constexpr size_t kBcryptMaxPassword = 72;
constexpr size_t kBcryptLength = 60;

bool IsBcryptLetter(char c) {
  return c == '.' || c == '/' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9');
}

}  // namespace

// The machine's processors, the same on every thread: a request's lane is pinned to one core,
// and a count read through its affinity would make hashes (and their cost) depend on where
// they were made.
uint32_t DefaultParallelism() {
  // hardware_concurrency may answer 0 when the count is unknown, which becomes 1 here; 2 stays 2
  // and 64 becomes 4.
  return std::min(4u, std::max(1u, std::thread::hardware_concurrency()));
}

base::Result<std::string> HashArgon2id(std::string_view password, std::string_view salt,
                                       const Argon2Params& params) {
  return tavik::crypto::Argon2idEncode(
      password, {reinterpret_cast<const uint8_t*>(salt.data()), salt.size()},
      {params.memory, params.iterations, params.parallelism}, params.key_length);
}

bool VerifyArgon2id(std::string_view password, std::string_view hash) {
  const std::optional<tavik::crypto::Argon2idHash> read = tavik::crypto::ReadArgon2id(hash);
  if (!read) return false;
  const tavik::crypto::Argon2Cost& cost = read->cost;
  const uint32_t p = cost.parallelism;
  // Tested before deriving, because memory and time follow these numbers. Each lane needs 8 KiB,
  // so m=15 with p=2 falls short of 16. The bound on `p` comes first and keeps 8 * p from
  // overflowing.
  if (p == 0 || p > kArgon2MaxParallelism || cost.iterations == 0 ||
      cost.iterations > kArgon2MaxIterations || cost.memory > kArgon2MaxMemory ||
      cost.memory < 8 * p) {
    return false;
  }
  const base::Result<bool> ok = tavik::crypto::Argon2idVerify(password, *read);
  return ok && *ok;
}

bool HasBcryptPrefix(std::string_view text) {
  return text.starts_with("$2a$") || text.starts_with("$2b$") || text.starts_with("$2y$");
}

std::optional<int> BcryptCost(std::string_view text) {
  // The layout is a four-character prefix, two cost digits at 4 and 5, '$' at 6, then 53
  // characters of salt and digest. The length is tested first, so the indexing stays in range.
  if (text.size() != kBcryptLength || !HasBcryptPrefix(text) || text[6] != '$') {
    return std::nullopt;
  }
  if (text[4] < '0' || text[4] > '9' || text[5] < '0' || text[5] > '9') return std::nullopt;
  const int cost = (text[4] - '0') * 10 + (text[5] - '0');
  if (cost < 4 || cost > 31) return std::nullopt;
  if (!std::all_of(text.begin() + 7, text.end(), IsBcryptLetter)) return std::nullopt;
  return cost;
}

base::Result<std::string> BcryptHash(std::string_view password, int cost) {
  if (password.size() > kBcryptMaxPassword) {
    return base::Error("bcrypt: parola 72 bayttan uzun olamaz");
  }
  if (password.find('\0') != std::string_view::npos) {
    return base::Error("bcrypt: parola sifir bayti iceremez");
  }
  unsigned char random[16];
  if (base::Status st = RandomBytes(random); !st) return st.error();
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2a$", static_cast<unsigned long>(cost), reinterpret_cast<char*>(random),
                       sizeof random, setting, sizeof setting) == nullptr) {
    return base::Error("bcrypt: tuz uretilemedi");
  }
  const auto data = std::make_unique<crypt_data>();
  const std::string pw(password);
  const char* hash = crypt_rn(pw.c_str(), setting, data.get(), sizeof *data);
  if (hash == nullptr || std::string_view(hash).size() != kBcryptLength) {
    return base::Error("bcrypt: ozet hesaplanamadi");
  }
  // `hash` points into `*data`, so it is copied before that buffer is freed.
  return std::string(hash);
}

bool BcryptVerify(std::string_view password, std::string_view hash) {
  // c_str() would end at a zero byte, and "hunter2\0x" would then pass for "hunter2".
  if (!HasBcryptPrefix(hash) || password.find('\0') != std::string_view::npos ||
      hash.find('\0') != std::string_view::npos) {
    return false;
  }
  const auto data = std::make_unique<crypt_data>();
  const std::string pw(password);
  const std::string setting(hash);
  // The stored hash serves as the setting: prefix, cost and salt are read from it, so the right
  // password reproduces the whole text.
  const char* got = crypt_rn(pw.c_str(), setting.c_str(), data.get(), sizeof *data);
  return got != nullptr && tavik::crypto::ConstantTimeEqual(got, hash);
}

}  // namespace tavik::stdlib::crypto

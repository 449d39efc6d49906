#include "stdlib/crypto_password.h"

#include <argon2.h>
#include <crypt.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "stdlib/crypto_codec.h"
#include "stdlib/crypto_digest.h"

namespace tavik::stdlib::crypto {

namespace {

constexpr uint32_t kArgon2Version = 19;
constexpr size_t kBcryptMaxPassword = 72;
constexpr size_t kBcryptLength = 60;

// The machine's processors, the same on every thread: a request's lane is pinned to one core,
// and a count read through its affinity would make hashes (and their cost) depend on where
// they were made.
uint32_t MachineCPUs() { return std::max(1u, std::thread::hardware_concurrency()); }

// Lets at most as many derivations run at once as there are CPUs: each holds its whole memory
// (64 MiB by default) while it runs, and more at once would add memory, not speed.
class DerivationGate {
 public:
  explicit DerivationGate(uint32_t slots) : free_(slots) {}

  // Holds one place for its lifetime, waiting for one to be free.
  class Slot {
   public:
    explicit Slot(DerivationGate& gate) : gate_(gate) { gate_.Enter(); }
    ~Slot() { gate_.Leave(); }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

   private:
    DerivationGate& gate_;
  };

 private:
  void Enter() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return free_ > 0; });
    --free_;
  }
  void Leave() {
    {
      std::lock_guard lock(mu_);
      ++free_;
    }
    cv_.notify_one();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  uint32_t free_;
};

DerivationGate& Gate() {
  static DerivationGate gate(MachineCPUs());
  return gate;
}

base::Result<std::string> Derive(std::string_view password, std::string_view salt, uint32_t t,
                                 uint32_t m, uint32_t p, size_t key_length) {
  std::string key(key_length, '\0');
  int rc;
  {
    const DerivationGate::Slot slot(Gate());
    rc = argon2id_hash_raw(t, m, p, password.data(), password.size(), salt.data(), salt.size(),
                           key.data(), key.size());
  }
  if (rc != ARGON2_OK) return base::Error(std::string("argon2id: ") + argon2_error_message(rc));
  return key;
}

// Reads "<prefix><digits>" at the front of `s` into `out`, leaving what follows in `s`.
bool ReadNumber(std::string_view& s, std::string_view prefix, uint64_t limit, uint64_t& out) {
  if (!s.starts_with(prefix)) return false;
  s.remove_prefix(prefix.size());
  const char* end = s.data() + s.size();
  uint64_t v = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), end, v);
  if (ec != std::errc() || v > limit) return false;
  s.remove_prefix(static_cast<size_t>(ptr - s.data()));
  out = v;
  return true;
}

std::vector<std::string_view> SplitDollar(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t at = text.find('$', start);
    if (at == std::string_view::npos) break;
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
    if (parts.size() > 6) return parts;  // too many already; the caller refuses it
  }
  parts.push_back(text.substr(start));
  return parts;
}

bool IsBcryptLetter(char c) {
  return c == '.' || c == '/' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9');
}

}  // namespace

uint32_t DefaultParallelism() { return std::min(4u, MachineCPUs()); }

std::optional<Argon2Hash> ParseArgon2Hash(std::string_view text) {
  const std::vector<std::string_view> parts = SplitDollar(text);
  if (parts.size() != 6 || parts[1] != "argon2id") return std::nullopt;

  std::string_view version = parts[2];
  uint64_t v = 0;
  if (!ReadNumber(version, "v=", UINT32_MAX, v) || v != kArgon2Version) return std::nullopt;

  std::string_view settings = parts[3];
  uint64_t m = 0, t = 0, p = 0;
  if (!ReadNumber(settings, "m=", UINT32_MAX, m) || !ReadNumber(settings, ",t=", UINT32_MAX, t) ||
      !ReadNumber(settings, ",p=", UINT8_MAX, p)) {
    return std::nullopt;
  }

  std::optional<std::string> salt = DecodeBase64(parts[4], Base64Alphabet::kStandard, false);
  std::optional<std::string> key = DecodeBase64(parts[5], Base64Alphabet::kStandard, false);
  if (!salt || !key || key->empty()) return std::nullopt;
  return Argon2Hash{static_cast<uint32_t>(m), static_cast<uint32_t>(t), static_cast<uint32_t>(p),
                    std::move(*salt), std::move(*key)};
}

base::Result<std::string> Argon2idHash(std::string_view password, std::string_view salt,
                                       const Argon2Params& params) {
  base::Result<std::string> key = Derive(password, salt, params.iterations, params.memory,
                                         params.parallelism, params.key_length);
  if (!key) return key.error();
  std::string out = "$argon2id$v=" + std::to_string(kArgon2Version);
  out += "$m=" + std::to_string(params.memory);
  out += ",t=" + std::to_string(params.iterations);
  out += ",p=" + std::to_string(params.parallelism);
  out += '$';
  out += EncodeBase64(salt, Base64Alphabet::kStandard, false);
  out += '$';
  out += EncodeBase64(*key, Base64Alphabet::kStandard, false);
  return out;
}

bool Argon2idVerify(std::string_view password, const Argon2Hash& hash) {
  const uint32_t p = hash.parallelism;
  if (p == 0 || p > kArgon2MaxParallelism || hash.iterations == 0 ||
      hash.iterations > kArgon2MaxIterations || hash.memory > kArgon2MaxMemory ||
      hash.memory < 8 * p) {
    return false;
  }
  base::Result<std::string> key =
      Derive(password, hash.salt, hash.iterations, hash.memory, p, hash.key.size());
  return key && ConstantTimeEqual(*key, hash.key);
}

bool HasBcryptPrefix(std::string_view text) {
  return text.starts_with("$2a$") || text.starts_with("$2b$") || text.starts_with("$2y$");
}

std::optional<int> BcryptCost(std::string_view text) {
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
  base::Result<std::string> random = RandomBytes(16);
  if (!random) return random.error();
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2a$", static_cast<unsigned long>(cost), random->data(),
                       static_cast<int>(random->size()), setting, sizeof setting) == nullptr) {
    return base::Error("bcrypt: tuz uretilemedi");
  }
  const auto data = std::make_unique<crypt_data>();
  const std::string pw(password);
  const char* hash = crypt_rn(pw.c_str(), setting, data.get(), sizeof *data);
  if (hash == nullptr || std::string_view(hash).size() != kBcryptLength) {
    return base::Error("bcrypt: ozet hesaplanamadi");
  }
  return std::string(hash);
}

bool BcryptVerify(std::string_view password, std::string_view hash) {
  if (!HasBcryptPrefix(hash) || password.find('\0') != std::string_view::npos ||
      hash.find('\0') != std::string_view::npos) {
    return false;
  }
  const auto data = std::make_unique<crypt_data>();
  const std::string pw(password);
  const std::string setting(hash);
  const char* got = crypt_rn(pw.c_str(), setting.c_str(), data.get(), sizeof *data);
  return got != nullptr && ConstantTimeEqual(got, hash);
}

}  // namespace tavik::stdlib::crypto

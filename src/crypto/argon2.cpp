#include "crypto/argon2.h"

#include <argon2.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/dynlib.h"
#include "base/format.h"
#include "crypto/codec.h"
#include "crypto/secure.h"

namespace tavik::crypto {

namespace {

// libargon2 is loaded on first use and bound by name rather than linked: libsodium, linked in for
// its cipher, carries its own Argon2 under the same global names. From two static archives those
// names cannot share one program; beside a linked shared libargon2, which copy a call reached
// would hang on the link order. Bound through dlsym, every call reaches libargon2, and only runs
// that derive a key map it.
struct Argon2Api {
  decltype(&argon2id_hash_raw) hash_raw = nullptr;
  decltype(&argon2id_hash_encoded) hash_encoded = nullptr;
  decltype(&argon2id_verify_ctx) verify_ctx = nullptr;
  decltype(&argon2_encodedlen) encodedlen = nullptr;
  decltype(&argon2_error_message) error_message = nullptr;
};

std::vector<base::SymbolSlot> Symbols(Argon2Api& a) {
  return {{a.hash_raw, "argon2id_hash_raw"},
          {a.hash_encoded, "argon2id_hash_encoded"},
          {a.verify_ctx, "argon2id_verify_ctx"},
          {a.encodedlen, "argon2_encodedlen"},
          {a.error_message, "argon2_error_message"}};
}

base::Result<const Argon2Api*> Api() {
  // Never unmapped: a derivation on another thread may still run at exit.
  static const base::Result<base::LibraryTable<Argon2Api>> loaded =
      base::LibraryTable<Argon2Api>::Load("libargon2.so.1", base::kNeverUnload, "argon2id",
                                          Symbols);
  return base::TableOf(loaded);
}

base::Error LibraryError(const Argon2Api& api, int rc) {
  return base::Errorf("argon2id: %s", api.error_message(rc));
}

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

// Reads "<prefix><digits>" at the front of `s` into `out`, leaving what follows in `s`.
bool ReadNumber(std::string_view& s, std::string_view prefix, uint64_t limit, uint64_t& out) {
  if (!s.starts_with(prefix)) return false;
  s.remove_prefix(prefix.size());
  uint64_t v = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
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

}  // namespace

base::Status Argon2idDerive(std::string_view password, std::span<const uint8_t> salt,
                            const Argon2Cost& cost, std::span<uint8_t> key) {
  base::Result<const Argon2Api*> api = Api();
  if (!api) return api.error();
  int rc;
  {
    const DerivationGate::Slot slot(Gate());
    rc = (*api)->hash_raw(cost.iterations, cost.memory, cost.parallelism, password.data(),
                          password.size(), salt.data(), salt.size(), key.data(), key.size());
  }
  if (rc != ARGON2_OK) return LibraryError(**api, rc);
  return {};
}

base::Result<std::string> Argon2idEncode(std::string_view password, std::span<const uint8_t> salt,
                                         const Argon2Cost& cost, size_t key_length) {
  base::Result<const Argon2Api*> api = Api();
  if (!api) return api.error();
  const auto salt_length = static_cast<uint32_t>(salt.size());
  const auto hash_length = static_cast<uint32_t>(key_length);
  std::string out((*api)->encodedlen(cost.iterations, cost.memory, cost.parallelism, salt_length,
                                     hash_length, Argon2_id),
                  '\0');
  int rc;
  {
    const DerivationGate::Slot slot(Gate());
    rc = (*api)->hash_encoded(cost.iterations, cost.memory, cost.parallelism, password.data(),
                              password.size(), salt.data(), salt.size(), key_length, out.data(),
                              out.size());
  }
  if (rc != ARGON2_OK) return LibraryError(**api, rc);
  out.resize(out.find('\0'));
  return out;
}

std::optional<Argon2idHash> ReadArgon2id(std::string_view text) {
  const std::vector<std::string_view> parts = SplitDollar(text);
  if (parts.size() != 6 || parts[1] != "argon2id") return std::nullopt;

  std::string_view version = parts[2];
  uint64_t v = 0;
  if (!ReadNumber(version, "v=", UINT32_MAX, v) || v != ARGON2_VERSION_13) return std::nullopt;

  std::string_view settings = parts[3];
  uint64_t m = 0, t = 0, p = 0;
  if (!ReadNumber(settings, "m=", UINT32_MAX, m) || !ReadNumber(settings, ",t=", UINT32_MAX, t) ||
      !ReadNumber(settings, ",p=", UINT8_MAX, p)) {
    return std::nullopt;
  }

  std::optional<std::string> salt = DecodeBase64(parts[4], Base64Alphabet::kStandard, false);
  std::optional<std::string> key = DecodeBase64(parts[5], Base64Alphabet::kStandard, false);
  if (!salt || !key || key->empty()) return std::nullopt;
  return Argon2idHash{
      {static_cast<uint32_t>(m), static_cast<uint32_t>(t), static_cast<uint32_t>(p)},
      std::move(*salt),
      std::move(*key)};
}

base::Result<bool> Argon2idVerify(std::string_view password, const Argon2idHash& hash) {
  base::Result<const Argon2Api*> api = Api();
  if (!api) return api.error();
  // The library's context takes writable buffers; it writes only `out`.
  std::string pwd(password);
  std::string salt = hash.salt;
  std::string out(hash.key.size(), '\0');
  argon2_context ctx{};
  ctx.out = reinterpret_cast<uint8_t*>(out.data());
  ctx.outlen = static_cast<uint32_t>(out.size());
  ctx.pwd = reinterpret_cast<uint8_t*>(pwd.data());
  ctx.pwdlen = static_cast<uint32_t>(pwd.size());
  ctx.salt = reinterpret_cast<uint8_t*>(salt.data());
  ctx.saltlen = static_cast<uint32_t>(salt.size());
  ctx.t_cost = hash.cost.iterations;
  ctx.m_cost = hash.cost.memory;
  ctx.lanes = hash.cost.parallelism;
  ctx.threads = hash.cost.parallelism;
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  int rc;
  {
    const DerivationGate::Slot slot(Gate());
    rc = (*api)->verify_ctx(&ctx, hash.key.data());
  }
  Wipe(std::span<char>(pwd));
  Wipe(std::span<char>(out));
  if (rc == ARGON2_OK) return true;
  if (rc == ARGON2_VERIFY_MISMATCH) return false;
  return LibraryError(**api, rc);
}

}  // namespace tavik::crypto

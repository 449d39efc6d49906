#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "kovra/kovra/db.h"
#include "kovraconn/offer.h"

// The process-wide cache of open embedded databases and the remembered logins of each.
namespace tavik::kovraconn {

using Digest = std::array<uint8_t, 32>;

// SHA-256 over salt, user, one zero byte and password.
Digest LoginDigest(const std::array<uint8_t, 16>& salt, std::string_view user,
                   std::string_view password);

// One open container, shared by every script connection to it until CloseKovra.
class EmbeddedDB {
 public:
  EmbeddedDB(std::unique_ptr<kovra::DB> db, std::array<uint8_t, 16> salt);

  kovra::DB& db() { return *db_; }
  // The container's socket for the kovra tools, while offered (offer.h); withdrawn before the
  // database closes.
  void SetOffer(std::unique_ptr<Offer> offer) { offer_ = std::move(offer); }
  void Withdraw() { offer_.reset(); }
  // Checks the password (from memory when this pair passed before and the user's stored hash
  // is still the one it passed against). `created_root` is set when this login made the first
  // user of the database.
  base::Status Login(std::string_view user, std::string_view password, bool* created_root);
  // How many logins went to the database's own verification (tests).
  int64_t Verifications() const { return verifications_; }

  // A login that passed: its digest and the stored hash it was verified against.
  struct Verified {
    Digest digest;
    std::string stored_hash;
  };

 private:
  std::unique_ptr<kovra::DB> db_;
  std::unique_ptr<Offer> offer_;  // after db_: withdrawn first
  const std::array<uint8_t, 16> salt_;
  uint64_t id_ = 0;  // never the same for two databases of one process, unlike their addresses
  std::mutex mu_;
  std::map<std::string, Verified, std::less<>> verified_;
  std::atomic<int64_t> verifications_{0};
};

// What an embedded open needs besides the path.
struct OpenRequest {
  std::string path;  // absolute and clean
  kovra::Options options;
};

// The cached database for the path, opening it when the cache has none.
base::Result<std::shared_ptr<EmbeddedDB>> OpenEmbedded(const OpenRequest& req);

// The number of databases the cache holds (tests).
size_t CachedDatabases();

// Empties the cache and closes what it held.
void CloseAll();

}  // namespace tavik::kovraconn

#include "kovraconn/cache.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>

#include "base/format.h"
#include "base/thread_caches.h"
#include "base/will_block.h"
#include "crypto/digest.h"
#include "crypto/random.h"
#include "crypto/secure.h"
#include "kovra/keychain/keychain.h"
#include "kovra/kovra/keys_source.h"
#include "kovra/storage/errors.h"
#include "kovraconn/remote.h"

namespace tavik::kovraconn {

namespace {

// The cache lock guards the table of open databases; entries live until CloseAll.
struct Cache {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<EmbeddedDB>, std::less<>> embedded;
  std::map<std::string, std::shared_ptr<RemoteConn>, std::less<>> remote;
  // Moves on at each CloseAll, under the lock: the threads' own views of `embedded` go stale.
  std::atomic<uint64_t> generation = 0;
};

// The databases this thread found in the cache, each under a count of the thread's own: every
// request connects again, and the cache lock and the databases' shared counts, written by every
// request on every processor, would make their cache lines travel between processors each time.
struct ThreadView {
  uint64_t generation = 0;
  std::map<std::string, std::shared_ptr<EmbeddedDB>, std::less<>> embedded;
};
constexpr size_t kMaxThreadView = 16;

Cache& TheCache() {
  static Cache cache;
  return cache;
}

// Creates `dir` and its missing ancestors with owner-only permissions.
base::Status MakeDirs(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  if (auto st = MakeDirs(dir.parent_path()); !st) return st;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Error(std::error_code(errno, std::generic_category()).message());
  }
  return {};
}

kovra::Keychain* SystemKeychain() {
  static kovra::keychain::System system;
  static kovra::KeychainOver<const kovra::keychain::System> adapter(system);
  return &adapter;
}

}  // namespace

Digest LoginDigest(const std::array<uint8_t, 16>& salt, std::string_view user,
                   std::string_view password) {
  // Taken on every connect of every request: the hash state lives on the stack, with no
  // context allocated and no algorithm looked up.
  crypto::Sha256 h;
  h.Update(salt);
  h.Update(user);
  h.Update(std::string_view("\0", 1));
  h.Update(password);
  return h.Final();
}

EmbeddedDB::EmbeddedDB(std::unique_ptr<kovra::DB> db, std::array<uint8_t, 16> salt)
    : db_(std::move(db)), salt_(salt) {
  static std::atomic<uint64_t> next_id = 0;
  id_ = next_id.fetch_add(1) + 1;
}

namespace {

// The logins that passed as this thread last learned them, by database and user: every request
// logs in again, and the database's lock, written by every request on every processor, would
// make its cache line travel between processors each time. Trusted exactly like the database's
// own memory of them (the stored hash must still be the one verified against).
struct ThreadLogins {
  static constexpr size_t kMax = 64;
  using Users = std::map<std::string, EmbeddedDB::Verified, std::less<>>;
  std::map<uint64_t, Users> by_db;
  size_t count = 0;
  const EmbeddedDB::Verified* Find(uint64_t db, std::string_view user) const {
    auto d = by_db.find(db);
    if (d == by_db.end()) return nullptr;
    auto u = d->second.find(user);
    return u == d->second.end() ? nullptr : &u->second;
  }
  void Keep(uint64_t db, std::string_view user, const EmbeddedDB::Verified& v) {
    if (count >= kMax) {
      by_db.clear();
      count = 0;
    }
    Users& users = by_db[db];
    if (auto u = users.find(user); u != users.end()) {
      u->second = v;
      return;
    }
    users.emplace(std::string(user), v);
    ++count;
  }
};
thread_local ThreadLogins t_logins;

}  // namespace

base::Status EmbeddedDB::Login(std::string_view user, std::string_view password,
                               bool* created_root) {
  const Digest digest = LoginDigest(salt_, user, password);
  std::optional<std::string> remembered_hash;
  if (const Verified* mine = t_logins.Find(id_, user);
      mine != nullptr && crypto::ConstantTimeEqual(mine->digest, digest)) {
    remembered_hash = mine->stored_hash;
  } else {
    std::lock_guard lock(mu_);
    auto shared = verified_.find(user);
    if (shared != verified_.end() && crypto::ConstantTimeEqual(shared->second.digest, digest)) {
      remembered_hash = shared->second.stored_hash;
      t_logins.Keep(id_, user, shared->second);
    }
  }
  // The stored hash is read before verifying: a change racing the verification then makes the
  // remembered entry stale (verified again next time), never wrongly trusted.
  auto stored = db_->UserHash(user);
  if (remembered_hash && stored && *stored == *remembered_hash) return {};
  verifications_.fetch_add(1);
  if (db_->HasUsers()) {
    auto ok = db_->VerifyUser(user, password);
    if (!ok) return ok.error();
    if (!*ok) return base::Error("kullanici adi ya da parola yanlis");
  } else {
    if (user != "root") {
      return base::Error(
          "veritabaninda henuz kullanici yok; ilk baglanti root ile yapilir (root bu parolayla "
          "olusur)");
    }
    if (auto st = db_->CreateRoot(password); !st) return st;
    if (created_root) *created_root = true;
    stored = db_->UserHash(user);
  }
  std::lock_guard lock(mu_);
  if (stored) {
    Verified v{digest, std::move(*stored)};
    t_logins.Keep(id_, user, v);
    verified_[std::string(user)] = std::move(v);
  } else {
    verified_.erase(std::string(user));
  }
  return {};
}

namespace {

base::Result<std::shared_ptr<EmbeddedDB>> OpenShared(const OpenRequest& req) {
  Cache& cache = TheCache();
  std::lock_guard lock(cache.mu);
  if (auto it = cache.embedded.find(req.path); it != cache.embedded.end()) return it->second;
  kovra::Options opt = req.options;
  opt.Keys = SystemKeychain();
  // A render held up by a stalled disk flush (its commit, or a query slot that a waiting commit
  // holds) keeps its memory for the whole stall, and a stall holds up every such render at once.
  opt.OnLongWait = base::ReleaseWhileWaiting;
  // A commit waits for a disk flush: a server's thread gives its other requests to another
  // thread at once instead of holding them for the flush.
  opt.OnFlushWait = base::WillBlock;
  if (opt.Mode != kovra::storage::kOpenExisting) {
    const std::filesystem::path parent = std::filesystem::path(req.path).parent_path();
    if (auto st = MakeDirs(parent); !st) {
      return base::Error(base::Sprintf("kovra: %s olusturulamadi: %v", parent.string(), st.error()));
    }
  }
  auto db = kovra::DB::Open(req.path, opt);
  if (!db) {
    if (kovra::storage::Is(db.error(), kovra::storage::ErrLocked)) {
      return base::Error(base::Sprintf(
          "kovra: %s baska bir surecte acik (Kovra Shell, kovra serve ya da baska bir 'tavik "
          "serve'); gomulu veritabanini tek surec acabilir, birden fazla surec icin 'kovra "
          "serve' kullanin",
          req.path));
    }
    return base::Error(base::Sprintf("kovra: %s acilamadi: %v", req.path, db.error()));
  }
  std::array<uint8_t, 16> salt{};
  if (!crypto::FillRandom(salt).ok()) {
    (void)(*db)->Close();
    return base::Error("kovra: random source failed");
  }
  auto entry = std::make_shared<EmbeddedDB>(std::move(*db), salt);
  entry->SetOffer(OfferIfOn(entry->db(), req.path, opt.Keys));
  cache.embedded.emplace(req.path, entry);
  return entry;
}

}  // namespace

base::Result<std::shared_ptr<EmbeddedDB>> OpenEmbedded(const OpenRequest& req) {
  thread_local ThreadView mine;
  const uint64_t generation = TheCache().generation.load(std::memory_order_acquire);
  if (mine.generation != generation) {
    mine.embedded.clear();
    mine.generation = generation;
  }
  if (auto it = mine.embedded.find(req.path); it != mine.embedded.end()) return it->second;
  auto db = OpenShared(req);
  if (!db || mine.embedded.size() >= kMaxThreadView) return db;
  auto holder = std::make_shared<const std::shared_ptr<EmbeddedDB>>(std::move(*db));
  EmbeddedDB* raw = holder->get();
  return mine.embedded.emplace(req.path, std::shared_ptr<EmbeddedDB>(std::move(holder), raw))
      .first->second;
}

size_t CachedDatabases() {
  Cache& cache = TheCache();
  std::lock_guard lock(cache.mu);
  return cache.embedded.size();
}

size_t CachedRemotes() {
  Cache& cache = TheCache();
  std::lock_guard lock(cache.mu);
  return cache.remote.size();
}

base::Result<std::shared_ptr<RemoteConn>> OpenRemote(const RemoteRequest& req) {
  const crypto::Sha256Digest pw = crypto::Sha256Of(req.password);
  std::string key = req.cfg.Addr;
  for (std::string_view part : {std::string_view(req.database), std::string_view(req.user),
                                std::string_view(req.cfg.CertFile)}) {
    key.push_back('\0');
    key += part;
  }
  key.push_back('\0');
  key.append(reinterpret_cast<const char*>(pw.data()), pw.size());

  Cache& cache = TheCache();
  std::lock_guard lock(cache.mu);
  if (auto it = cache.remote.find(key); it != cache.remote.end()) return it->second;
  auto client = kovra::client::Dial(req.cfg);
  if (!client) {
    return base::Error(
        base::Sprintf("kovra: %s baglantisi kurulamadi: %v", req.cfg.Addr, client.error()));
  }
  auto conn = std::make_shared<RemoteConn>(std::move(*client), req.database, req.user,
                                           req.password);
  if (auto s = conn->SessionFor(true); !s) {
    conn->Close();
    return base::Error(base::Sprintf("kovra: %s oturum acilamadi: %v", req.cfg.Addr,
                                     RemoteText(s.error())));
  }
  cache.remote.emplace(std::move(key), conn);
  return conn;
}

void CloseAll() {
  std::map<std::string, std::shared_ptr<EmbeddedDB>, std::less<>> taken;
  std::map<std::string, std::shared_ptr<RemoteConn>, std::less<>> remotes;
  {
    Cache& cache = TheCache();
    std::lock_guard lock(cache.mu);
    taken.swap(cache.embedded);
    remotes.swap(cache.remote);
    cache.generation.fetch_add(1, std::memory_order_release);
  }
  for (auto& [path, e] : taken) {
    e->Withdraw();
    (void)e->db().Close();
  }
  for (auto& [key, r] : remotes) r->Close();
}

}  // namespace tavik::kovraconn

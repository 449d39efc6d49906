// Opening and closing a database: recovery of side files, key choice, the catalog blob and
// the removal of orphaned partition files.
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/format.h"
#include "crypto/random.h"
#include "crypto/secure.h"
#include "kovra/keys/keys.h"
#include "kovra/kovra/db.h"
#include "kovra/kovra/keys_source.h"
#include "kovra/migrate/migrate.h"
#include "kovra/storage/blob.h"
#include "kovra/storage/info.h"
#include "kovra/storage/state.h"

namespace kovra {
namespace fs = std::filesystem;
using tavik::base::Errorf;

namespace {

constexpr const char* kCatalogFile = "catalog.db";

Error FsError(std::string_view op, const std::string& path, const std::error_code& ec) {
  return storage::PathError(op, path, ec.value());
}

// Nothing at `p`, or a directory that is empty but for the lock file and the temporary files
// of a first open cut short before its information file was in place: a place where a new
// container may get key material.
bool FreshPlace(storage::Env& env, const std::string& p) {
  auto st = env.Lstat(p);
  if (!st.ok()) return false;
  if (st->kind == storage::FileKind::kMissing) return true;
  if (st->kind != storage::FileKind::kDir) return false;
  auto list = env.List(p);
  if (!list.ok()) return false;
  for (const storage::DirEntry& e : *list) {
    if (e.dir || (e.name != "kovra.lock" && !e.name.ends_with(".tmp"))) return false;
  }
  return true;
}

// The schema id of a data file under "schemas/", when its directory part reads as one.
std::optional<uint32_t> SchemaIDOf(std::string_view file) {
  file.remove_prefix(std::string_view("schemas/").size());
  if (file.starts_with("s")) file.remove_prefix(1);
  auto slash = file.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view digits = file.substr(0, slash);
  uint32_t id = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return id;
}

// KOVRA_RECOVER names the one container that an open may recover from damage; it must name
// the path being opened, so a setting left behind never applies to another container.
bool RecoveryAsked(const std::string& path) {
  const char* v = std::getenv("KOVRA_RECOVER");
  if (v == nullptr || *v == '\0') return false;
  std::error_code ec1, ec2;
  const fs::path a = fs::weakly_canonical(fs::absolute(v, ec1), ec1);
  const fs::path b = fs::weakly_canonical(fs::absolute(path, ec2), ec2);
  if (ec1 || ec2) return false;
  auto clean = [](const fs::path& p) {
    std::string s = p.lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
  };
  return clean(a) == clean(b);
}

// Open's steps up to the container lock: side files, the key, the store and the conversion of
// a single file. They run under the path's conversion lock, so that no other process converts
// the path, or finds it missing and makes an empty container there, in between.
Outcome<std::unique_ptr<storage::Store>> OpenContainer(const std::string& path, const Options& opt,
                                                       storage::StoreOptions& so) {
  storage::Env& env = opt.FileSystem != nullptr ? *opt.FileSystem : storage::PosixEnv();
  auto held = migrate::ConversionLock::Take(env, path);
  if (!held) return held.error();
  if (auto st = migrate::FinishMigration(env, *held, path); !st) return st.error();

  std::function<void()> undo = [] {};
  // An information file that the container did not write is refused before its key fields
  // are trusted (a damaged wrapped key would otherwise read as a wrong passphrase).
  const Status written = storage::CheckInfoFile(env, path);
  if (!so.Recover && !written) return written.error();
  auto info = storage::ReadInfo(env, path);
  if (info.ok() && info->Encrypted()) {
    auto dek = Unlock(opt, *info);
    // Recovery keeps a changed kovra.toml only while its key fields still open the key.
    if (!dek && !written) {
      return storage::WithAdvice(
          Errorf("%w: kovra.toml was changed and its key fields no longer open the data key (%v); "
                 "only a copy of the kovra.toml this container wrote brings the key back",
                 ErrCorrupt, dek.error()),
          path);
    }
    if (!dek) return dek.error();
    so.Key = std::move(*dek);
  } else if (!info.ok() && storage::IsNotExist(info.error()) && opt.Encrypt != Encryption::kNone &&
             opt.Mode != storage::kOpenExisting) {
    // An empty directory counts as a new place, so an asked-for key is never dropped.
    if (!FreshPlace(env, path)) {
      return Errorf("kovra: cannot create an encrypted database at %s: the path is not empty",
                    path);
    }
    storage::Bytes dek(32);
    tavik::crypto::MustFillRandom(dek);
    auto km = NewKeyMaterial(opt, storage::NewContainerID(), dek);
    if (!km) return km.error();
    so.NewInfo = km->info;
    so.Key = std::move(dek);
    undo = km->undo;
  }

  auto store = storage::OpenStore(path, so);
  if (!store.ok() && storage::Is(store.error(), storage::ErrSingleFile)) {
    if (opt.Mode == storage::kCreate) return storage::PathError("create", path, EEXIST);
    if (auto st = migrate::MigrateV1(env, *held, path); !st) return st.error();
    store = storage::OpenStore(path, so);
  }
  if (!store.ok()) undo();
  return store;
}

}  // namespace

Outcome<std::unique_ptr<DB>> DB::Open(const std::string& path, Options opt) {
  if (static_cast<uint64_t>(opt.PageSize) > 65536) {
    return Errorf("kovra: gecersiz sayfa boyutu %d", opt.PageSize);
  }
  storage::StoreOptions so;
  so.PageSize = static_cast<uint32_t>(opt.PageSize);
  so.Mode = opt.Mode;
  so.CacheSize = opt.CacheSize;
  so.FileSystem = opt.FileSystem;
  so.OnLongWait = opt.OnLongWait;
  so.OnFlushWait = opt.OnFlushWait;
  so.Recover = opt.Recover || RecoveryAsked(path);
  auto store = OpenContainer(path, opt, so);
  if (!store) return store.error();
  // A recovery is never silent: the operator who asked for it is told what it did.
  auto told = [&](const std::string& step) {
    if (opt.OnRecover) {
      opt.OnRecover(step);
    } else {
      std::fprintf(stderr, "kovra: recovering %s: %s\n", path.c_str(), step.c_str());
    }
  };
  for (const std::string& step : (*store)->Recovered()) told(step);

  std::unique_ptr<DB> db(new DB());
  db->path_ = path;
  db->store_ = std::move(*store);
  db->store_->SetPublishGate([d = db.get()](const std::function<void()>& p) { d->PublishGate(p); });
  db->dek_ = so.Key;
  // Readers share at most as many pages as the store's cache holds.
  db->memos_.Init(opt.CacheSize < 0 ? 0 : opt.CacheSize == 0 ? 4096 : size_t(opt.CacheSize));
  if (auto st = db->LoadCatalog(); !st) {
    (void)db->store_->Close();
    db->closed_ = true;
    return storage::WithAdvice(st.error(), path);
  }
  db->CollectOrphans();
  if (!db->store_->Lost().empty()) {
    auto notes = db->RebuildAfterLoss(db->store_->Lost());
    if (!notes) {
      (void)db->store_->Close();
      db->closed_ = true;
      return storage::WithAdvice(notes.error(), path);
    }
    for (const std::string& note : *notes) told(note);
  }
  db->queries_.SetMax(db->cat_->pool.max_concurrent_queries);
  db->queries_.OnLongWait(opt.OnLongWait);
  return db;
}

DB::~DB() { (void)Close(); }

Status DB::Update(const Action& action, const std::function<void()>& publish) {
  auto tx = StageUpdate(action, publish);
  if (!tx) return tx.error();
  return AwaitCommit(**tx);
}

Outcome<std::unique_ptr<storage::Tx>> DB::StageUpdate(const Action& action,
                                                      const std::function<void()>& publish) {
  auto tx = store_->Begin(true);
  if (!tx) return tx.error();
  if (auto st = action(**tx); !st) {
    (*tx)->Rollback();
    return storage::WithAdvice(st.error(), path_);
  }
  if (publish) (*tx)->OnPublish(publish);
  // Readers go on under the shared lock while the log is written and flushed; a failed write
  // or flush published nothing, so what they see and keep stays true.
  if (Status st = (*tx)->Stage(); !st) return storage::WithAdvice(st.error(), path_);
  if ((*tx)->Staged()) {
    ++staged_;
  } else if (publish) {
    // A transaction that wrote nothing changed nothing that readers see but what `publish` sets.
    std::unique_lock l(mu_);
    generation_.fetch_add(1);
    memos_.Committed();
    publish();
  }
  return std::move(*tx);
}

Status DB::AwaitCommit(storage::Tx& tx) {
  if (Status st = tx.Wait(); !st) return storage::WithAdvice(st.error(), path_);
  return {};
}

void DB::PublishGate(const std::function<void()>& publish) {
  std::unique_lock l(mu_);
  publish();
  generation_.fetch_add(1);
  memos_.Committed();
}

Status DB::View(const Action& action) {
  auto tx = store_->Begin(false);
  if (!tx) return tx.error();
  Status st = action(**tx);
  (*tx)->Rollback();
  if (!st) return storage::WithAdvice(st.error(), path_);
  return st;
}

Status DB::LoadCatalog() {
  std::optional<catalog::Catalog> loaded;
  bool missing = false, has_data = false;
  Status st = View([&](storage::Tx& tx) -> Status {
    if (!tx.Exists(kCatalogFile)) {
      missing = true;
      has_data = !tx.Files("").empty();
      return {};
    }
    auto f = tx.File(kCatalogFile, false);
    if (!f) return f.error();
    if (f->Root() == 0) return Errorf("%w: catalog.db has no catalog", ErrCorrupt);
    auto blob = storage::ReadBlob(*f, f->Root());
    if (!blob) return blob.error();
    auto cat = catalog::Decode(
        std::string_view(reinterpret_cast<const char*>(blob->data()), blob->size()));
    if (!cat) return Errorf("%w: %v", ErrCorrupt, cat.error());
    loaded = std::move(*cat);
    return {};
  });
  if (!st) return st;
  if (missing) {
    // Data files without a catalog: making a new one would orphan (and delete) every row.
    if (has_data) return Errorf("%w: catalog.db is missing but data files exist", ErrCorrupt);
    catalog::Catalog fresh = catalog::New(now_());
    if (auto s = Update([&](storage::Tx& tx) { return SaveCatalog(tx, fresh); }); !s) return s;
    loaded = std::move(fresh);
  }
  cat_ = std::make_shared<const catalog::Catalog>(std::move(*loaded));
  return {};
}

Status DB::SaveCatalog(storage::Tx& tx, const catalog::Catalog& cat) {
  const std::string doc = catalog::Encode(cat);
  auto f = tx.File(kCatalogFile, true);
  if (!f) return f.error();
  const storage::PageID old = f->Root();
  auto first =
      storage::WriteBlob(*f, std::span(reinterpret_cast<const uint8_t*>(doc.data()), doc.size()));
  if (!first) return first.error();
  if (auto st = f->SetRoot(*first); !st) return st;
  if (old != 0) return storage::FreeBlob(*f, old);
  return {};
}

void DB::CollectOrphans() {
  std::vector<std::string> orphans;
  for (const std::string& file : store_->Files("schemas/")) {
    auto id = SchemaIDOf(file);
    if (!id) continue;
    bool known = false;
    for (const auto& s : cat_->schemas) known = known || s.id == *id;
    if (!known) orphans.push_back(file);
  }
  if (!orphans.empty()) (void)store_->RemoveFiles(orphans);
}

Status DB::Close() {
  // Waits for the staged commits, which take the exclusive lock to publish.
  std::lock_guard w(write_mu_);
  store_->Settle();
  std::unique_lock l(mu_);
  if (closed_) return {};
  closed_ = true;
  tavik::crypto::Wipe(dek_);
  return store_->Close();
}

Status DB::Checkpoint() {
  std::lock_guard w(write_mu_);
  store_->Settle();
  // Readers go on while the log is folded: the store keeps what they see.
  std::shared_lock l(mu_);
  if (closed_) return ErrClosed;
  return store_->Checkpoint();
}

Status DB::Inspect(const std::function<Status(storage::Tx&, const catalog::Catalog&)>& fn) {
  std::shared_lock l(mu_);
  if (closed_) return ErrClosed;
  const std::shared_ptr<const catalog::Catalog> cat = cat_;
  return View([&](storage::Tx& tx) { return fn(tx, *cat); });
}

Outcome<kovra::Stats> DB::GetStats() {
  std::shared_lock l(mu_);
  if (closed_) return ErrClosed;
  kovra::Stats s;
  auto ss = store_->Stats();
  s.PageSize = ss.PageSize;
  s.Files = static_cast<int64_t>(ss.Files);
  s.WALBytes = static_cast<int64_t>(ss.WALBytes);
  s.CachePages = static_cast<int64_t>(ss.CachePages);
  s.DatabaseID = cat_->database_id;
  s.Schemas = static_cast<int64_t>(cat_->schemas.size());
  s.Users = static_cast<int64_t>(cat_->privileges.users.size());
  s.Encoding = cat_->encoding;
  Status st = View([&](storage::Tx& tx) -> Status {
    for (const std::string& file : tx.Files("")) {
      auto f = tx.File(file, false);
      if (!f) return f.error();
      s.PageCount += f->PageCount();
      s.FreePages += f->FreePages();
    }
    return {};
  });
  s.FileBytes = s.PageCount * static_cast<uint64_t>(s.PageSize);
  if (!st) return st.error();
  return s;
}

Outcome<std::string> HomeDir() {
  if (const char* h = std::getenv("KOVRA_HOME"); h != nullptr && *h != '\0') {
    std::error_code ec;
    auto abs = fs::absolute(h, ec);
    if (ec) return FsError("abs", h, ec);
    return abs.lexically_normal().string();
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    return Error("kovra: home directory not found; set KOVRA_HOME");
  }
  return (fs::path(home) / ".kovra").string();
}

}  // namespace kovra

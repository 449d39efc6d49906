#include "kovra/storage/store.h"

#include <sodium.h>

#include <algorithm>
#include <cerrno>

#include "kovra/storage/tx.h"

namespace kovra::storage {

namespace {

constexpr const char* kLockFile = "kovra.lock";
constexpr const char* kWalFile = "wal.log";

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

Status Walk(Env& env, const std::string& root, const std::string& rel,
            std::set<std::string>& out) {
  auto list = env.List(rel.empty() ? root : root + "/" + rel);
  if (!list.ok()) return list.error();
  for (const DirEntry& e : *list) {
    const std::string path = rel.empty() ? e.name : rel + "/" + e.name;
    if (e.dir) {
      if (auto st = Walk(env, root, path, out); !st.ok()) return st;
    } else if (EndsWith(e.name, ".db")) {
      out.insert(path);
    }
  }
  return {};
}

}  // namespace

Status Store::ValidPath(std::string_view path) {
  bool ok = !path.empty() && path[0] != '/' && path.find("..") == std::string_view::npos &&
            EndsWith(path, ".db");
  if (ok) {
    for (size_t start = 0; start <= path.size();) {
      const size_t slash = std::min(path.find('/', start), path.size());
      const std::string_view seg = path.substr(start, slash - start);
      if (seg.empty() || seg == ".") ok = false;
      start = slash + 1;
    }
  }
  if (!ok) return Errorf("kovra: invalid file path %q", path);
  return {};
}

Result<std::unique_ptr<Store>> Store::Open(const std::string& dir, StoreOptions opt) {
  // The data key lives on only inside the page cipher.
  struct Wipe {
    Bytes& key;
    ~Wipe() { sodium_memzero(key.data(), key.size()); }
  } wipe{opt.Key};
  uint32_t size = opt.PageSize == 0 ? kMinPageSize : opt.PageSize;
  if (!ValidPageSize(size)) {
    return Errorf("kovra: gecersiz sayfa boyutu %d (%d..%d arasi, ikinin kuvveti)", size,
                  kMinPageSize, kMaxPageSize);
  }
  Env& env = opt.FileSystem ? *opt.FileSystem : PosixEnv();
  auto kind = env.Stat(dir);
  if (!kind.ok()) return kind.error();
  if (*kind == FileKind::kFile) return Errorf("%w: %s", ErrSingleFile, dir);
  if (opt.Mode == kCreate && *kind == FileKind::kDir) return PathError("create", dir, EEXIST);
  if (opt.Mode == kOpenExisting && *kind == FileKind::kMissing) {
    return PathError("open", dir, ENOENT);
  }
  if (*kind == FileKind::kMissing) {
    if (auto st = env.MakeDir(dir, 0700); !st.ok()) return st.error();
    if (auto st = env.SyncDir(ParentDir(dir)); !st.ok()) return st.error();
  }

  std::unique_ptr<Store> s(new Store());
  s->dir_ = dir;
  s->env_ = &env;
  auto fail = [&](Error e) -> Result<std::unique_ptr<Store>> {
    s->Release();
    s->closed_ = true;
    return e;
  };
  auto lock = env.Open(dir + "/" + kLockFile, {.create = true, .mode = 0600});
  if (!lock.ok()) return fail(lock.error());
  if (auto st = (*lock)->Lock(); !st.ok()) return fail(st.error());
  s->lock_file_ = std::move(*lock);
  s->cache_ = std::make_unique<PageCache>(opt.CacheSize == 0 ? 4096 : opt.CacheSize);
  s->checkpoint_bytes_ = opt.CheckpointBytes == 0 ? 8 << 20 : opt.CheckpointBytes;

  auto info = ReadInfo(env, dir);
  if (!info.ok() && IsNotExist(info.error())) {
    auto list = env.List(dir);
    const bool empty = list.ok() && std::all_of(list->begin(), list->end(), [](const DirEntry& e) {
                         // A creation cut short may leave its temporary information file.
                         return e.name == kLockFile || e.name == ".DS_Store" ||
                                e.name == std::string(kInfoFile) + ".tmp";
                       });
    if (!empty) return fail(Errorf("%w: %s has no %s", ErrNotDatabase, dir, kInfoFile));
    Info fresh = opt.NewInfo.value_or(Info());
    fresh.Format = 2;
    fresh.PageSize = size;
    fresh.Created = NowUTC();
    if (fresh.ContainerID.empty()) fresh.ContainerID = NewContainerID();
    if (auto st = WriteInfo(env, dir, fresh); !st.ok()) return fail(st.error());
    info = fresh;
  }
  if (!info.ok()) return fail(info.error());
  s->info_ = *info;
  s->physical_ = uint32_t(info->PageSize);
  s->logical_ = s->physical_;
  if (info->Encrypted()) {
    if (info->Encryption != kCipherName) {
      return fail(Errorf("%w: encryption %q", ErrUnsupportedFeature, info->Encryption));
    }
    if (opt.Key.empty()) return fail(Errorf("kovra: the container is encrypted and no key was given"));
    auto c = PageCipher::New(opt.Key, info->ContainerID);
    if (!c.ok()) return fail(c.error());
    s->cipher_.emplace(std::move(*c));
    s->logical_ = s->physical_ - kSealOverhead;
  }
  auto wal = Wal::Open(env, dir + "/" + kWalFile, s->physical_);
  if (!wal.ok()) return fail(wal.error());
  s->wal_ = std::move(*wal);
  // The log's own directory entry must be durable before any commit is acknowledged.
  if (auto st = env.SyncDir(dir); !st.ok()) return fail(st.error());
  s->tx_counter_ = s->wal_->last_tx();
  if (auto st = Walk(env, dir, "", s->known_); !st.ok()) return fail(st.error());
  for (const auto& [key, off] : s->wal_->index()) s->known_.insert(key.path);
  return s;
}

Store::~Store() { (void)Close(); }

void Store::Release() {
  handles_.clear();
  wal_.reset();
  lock_file_.reset();
}

Info Store::GetInfo() const {
  std::lock_guard lock(mu_);
  return info_;
}

Status Store::SetKeyInfo(const Info& in) {
  std::lock_guard lock(mu_);
  if (closed_) return ErrClosed;
  if (!info_.Encrypted()) return Errorf("kovra: the container is not encrypted");
  Info next = info_;
  next.KeySource = in.KeySource;
  next.WrappedKey = in.WrappedKey;
  next.KeyRef = in.KeyRef;
  next.KDFSalt = in.KDFSalt;
  next.KDFMemory = in.KDFMemory;
  next.KDFTime = in.KDFTime;
  next.KDFThreads = in.KDFThreads;
  if (auto st = WriteInfo(*env_, dir_, next); !st.ok()) return st;
  info_ = std::move(next);
  return {};
}

std::vector<std::string> Store::Files(std::string_view prefix) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (auto it = known_.lower_bound(std::string(prefix));
       it != known_.end() && it->compare(0, prefix.size(), prefix) == 0; ++it) {
    out.push_back(*it);
  }
  return out;
}

StoreStats Store::Stats() const {
  std::lock_guard lock(mu_);
  StoreStats st;
  st.Files = known_.size();
  st.WALBytes = wal_ ? wal_->size() : 0;
  st.WALPages = wal_ ? wal_->index().size() : 0;
  st.CachePages = cache_->size();
  st.CacheHits = cache_->hits();
  st.CacheMiss = cache_->misses();
  st.PageSize = physical_;
  return st;
}

Result<File*> Store::Handle(const std::string& path, bool create) {
  if (auto it = handles_.find(path); it != handles_.end()) return it->second.get();
  const std::string full = dir_ + "/" + path;
  if (create) {
    // Make the missing parents, remembering every directory whose entries changed.
    std::string rel;
    for (size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
      const std::string sub = dir_ + "/" + path.substr(0, slash);
      auto k = env_->Stat(sub);
      if (!k.ok()) return k.error();
      if (*k == FileKind::kMissing) {
        if (auto st = env_->MakeDir(sub, 0700); !st.ok()) return st.error();
        unsynced_dirs_.insert(ParentDir(sub));
      }
    }
    auto k = env_->Stat(full);
    if (!k.ok()) return k.error();
    if (*k == FileKind::kMissing) unsynced_dirs_.insert(ParentDir(full));
  }
  auto f = env_->Open(full, {.create = create, .mode = 0600});
  if (!f.ok()) return f.error();
  File* raw = f->get();
  handles_[path] = std::move(*f);
  return raw;
}

uint32_t Store::FileNumber(std::string_view path) {
  if (auto it = file_numbers_.find(path); it != file_numbers_.end()) return it->second;
  const uint32_t n = uint32_t(file_numbers_.size());
  file_numbers_.emplace(std::string(path), n);
  return n;
}

Result<PageCache::Buffer> Store::ReadCommitted(uint32_t file, const std::string& path,
                                               PageID n) {
  if (auto hit = cache_->Get(file, n)) return hit;
  Bytes image;
  if (auto it = wal_->index().find(PageKeyRef{path, n}); it != wal_->index().end()) {
    auto r = wal_->Read(it->second);
    if (!r.ok()) return r.error();
    image = std::move(*r);
  } else {
    auto h = Handle(path, false);
    if (!h.ok()) return Errorf("%w: %s: %v", ErrCorrupt, path, h.error());
    image.resize(physical_);
    auto got = (*h)->ReadAt(n * physical_, image);
    if (!got.ok()) return got.error();
    if (*got < image.size()) {
      return Errorf("%w: %s page %d is past the end of the file", ErrCorrupt, path, n);
    }
  }
  if (n >= 1) {
    if (cipher_) {
      auto plain = cipher_->Open(path, n, image);
      if (!plain.ok()) return plain.error();
      image = std::move(*plain);
    }
    if (StoredChecksum(image) != Checksum(image)) {
      return Errorf("%w: %s page %d checksum mismatch", ErrCorrupt, path, n);
    }
  }
  auto buf = std::make_shared<const Bytes>(std::move(image));
  cache_->Put(file, n, buf);
  return buf;
}

Status Store::Poison(const Error& cause) {
  if (!poisoned_) poisoned_ = cause;
  return cause;
}

Status Store::Checkpoint() {
  std::lock_guard lock(mu_);
  return CheckpointLocked();
}

Status Store::CheckpointLocked() {
  if (closed_) return ErrClosed;
  if (poisoned_) return poisoned_;
  if (writer_ || wal_->index().empty()) return {};
  std::vector<std::pair<PageKey, uint64_t>> entries(wal_->index().begin(), wal_->index().end());
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.first.path != b.first.path ? a.first.path < b.first.path
                                        : a.first.page < b.first.page;
  });
  std::vector<File*> written;
  const std::string* last_path = nullptr;
  uint32_t file = 0;
  for (const auto& [key, off] : entries) {
    if (last_path == nullptr || *last_path != key.path) {
      last_path = &key.path;
      file = FileNumber(key.path);
    }
    // Without a cipher the cache holds the very bytes that the newest frame of the page logged
    // (a commit puts the same buffer into both), so a cached page is not read back from the log.
    PageRef cached = cipher_ ? nullptr : cache_->Peek(file, key.page);
    Bytes logged;
    if (!cached) {
      auto image = wal_->Read(off);
      if (!image.ok()) return image.error();
      logged = std::move(*image);
    }
    const Bytes& image = cached ? *cached : logged;
    auto h = Handle(key.path, true);
    if (!h.ok()) return h.error();
    if (auto st = (*h)->WriteAt(key.page * physical_, image); !st.ok()) return st;
    if (written.empty() || written.back() != *h) written.push_back(*h);
  }
  // Every page and every new directory entry must be durable before the log forgets them.
  for (File* f : written) {
    if (auto st = f->Sync(); !st.ok()) return Poison(st.error());
  }
  for (auto it = unsynced_dirs_.rbegin(); it != unsynced_dirs_.rend(); ++it) {
    if (auto st = env_->SyncDir(*it); !st.ok()) return Poison(st.error());
  }
  unsynced_dirs_.clear();
  if (auto st = wal_->Reset(); !st.ok()) {
    // The data files hold every page now; reads must not go to a log in an unknown state.
    wal_->index().clear();
    return Poison(st.error());
  }
  return {};
}

Status Store::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return {};
  Status st = wal_ ? CheckpointLocked() : Status();
  closed_ = true;
  Release();
  return st;
}

Status Store::RemoveFiles(const std::vector<std::string>& paths) {
  std::lock_guard lock(mu_);
  if (closed_) return ErrClosed;
  Error first;
  for (const std::string& path : paths) {
    if (auto st = ValidPath(path); !st.ok()) return st;
    handles_.erase(path);
    known_.erase(path);
    for (auto it = wal_->index().begin(); it != wal_->index().end();) {
      it = it->first.path == path ? wal_->index().erase(it) : std::next(it);
    }
    cache_->EraseFile(FileNumber(path));
    if (auto st = env_->Remove(dir_ + "/" + path); !st.ok() && !IsNotExist(st.error()) && !first) {
      first = st.error();
    }
    for (std::string rel = ParentDir(path); rel != "." && rel != "/" && !rel.empty();
         rel = ParentDir(rel)) {
      if (!env_->RemoveDir(dir_ + "/" + rel).ok()) break;
    }
  }
  if (first) return first;
  return {};
}

Result<std::unique_ptr<Tx>> Store::Begin(bool write) {
  std::lock_guard lock(mu_);
  if (closed_) return ErrClosed;
  if (write) {
    if (poisoned_) {
      return Errorf("kovra: writes refused after a failed write; reopen the database: %w",
                    poisoned_);
    }
    if (writer_) return Errorf("kovra: a write transaction is already open");
    writer_ = true;
  }
  return std::unique_ptr<Tx>(new Tx(this, write));
}

}  // namespace kovra::storage

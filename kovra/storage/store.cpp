#include "kovra/storage/store.h"

#include <algorithm>
#include <cerrno>

#include "crypto/secure.h"
#include "kovra/storage/crc32c.h"
#include "kovra/storage/le.h"
#include "kovra/storage/page.h"
#include "kovra/storage/tx.h"

namespace kovra::storage {

using tavik::base::Sprintf;

namespace {

constexpr const char* kLockFile = "kovra.lock";
constexpr const char* kWalFile = "wal.log";

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Every file below the directory (not the directories), by its path relative to it.
Status Walk(Env& env, const std::string& root, const std::string& rel, std::set<std::string>& out) {
  auto list = env.List(rel.empty() ? root : root + "/" + rel);
  if (!list.ok()) return list.error();
  for (const DirEntry& e : *list) {
    const std::string path = rel.empty() ? e.name : rel + "/" + e.name;
    if (e.dir) {
      if (auto st = Walk(env, root, path, out); !st.ok()) return st;
    } else {
      out.insert(path);
    }
  }
  return {};
}

// Keeps a copy of a damaged log beside it before recovery changes it; returns the copy's name.
Result<std::string> SetAside(Env& env, const std::string& dir) {
  auto bytes = ReadWholeFile(env, dir + "/" + kWalFile);
  if (!bytes.ok()) return bytes.error();
  std::string name;
  for (int i = 1;; ++i) {
    name = std::string(kWalFile) + ".damaged-" + std::to_string(i);
    auto k = env.Stat(dir + "/" + name);
    if (!k.ok()) return k.error();
    if (*k == FileKind::kMissing) break;
  }
  auto f = env.Open(dir + "/" + name, {.create = true, .exclusive = true, .mode = 0600});
  if (!f.ok()) return f.error();
  if (auto st = (*f)->WriteAt(0, *bytes); !st.ok()) return st.error();
  if (auto st = (*f)->Sync(); !st.ok()) return st.error();
  if (auto st = env.SyncDir(dir); !st.ok()) return st.error();
  return name;
}

// Whether the data files are sealed, as the header of catalog.db on disk says; nothing when
// that cannot tell (no catalog.db yet, or a header that its own read reports as damaged).
std::optional<bool> DataSealed(Env& env, const std::string& dir) {
  auto f = env.Open(dir + "/catalog.db", {.read_only = true});
  if (!f.ok()) return std::nullopt;
  Bytes head(kHeaderSize);
  auto n = (*f)->ReadAt(0, head);
  if (!n.ok() || *n != head.size()) return std::nullopt;
  auto h = DecodeHeader(head);
  if (!h.ok()) return std::nullopt;
  return (h->FeatureFlags & 1u) != 0;
}

// Recovery keeps a kovra.toml changed since the container wrote it only while it still reads
// and says what the data files are (encrypted or not, with the one cipher); else every later
// step would blame a data file, or report a feature, for what the changed file says.
Status ChangedInfoFits(Env& env, const std::string& dir, const Result<Info>& info) {
  Error unfit;
  if (!info.ok()) {
    unfit = info.error();
  } else if (info->Encrypted() && info->Encryption != kCipherName) {
    unfit = Errorf("it names the encryption %q", info->Encryption);
  } else if (auto sealed = DataSealed(env, dir); sealed && *sealed != info->Encrypted()) {
    unfit = Errorf("it says the data files are %s, but catalog.db is %s",
                   info->Encrypted() ? "encrypted" : "not encrypted",
                   *sealed ? "encrypted" : "not encrypted");
  }
  if (!unfit) return {};
  return Errorf("%w: %s was changed and no longer fits the container (%v); only a copy of the %s "
                "this container wrote brings it back",
                ErrCorrupt, kInfoFile, unfit, kInfoFile);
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
    ~Wipe() { tavik::crypto::Wipe(key); }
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
  if (opt.FoldPasses > 0) s->fold_passes_ = opt.FoldPasses;
  s->on_long_wait_ = std::move(opt.OnLongWait);
  s->on_flush_wait_ = std::move(opt.OnFlushWait);

  auto info = ReadInfo(env, dir);
  bool created = false;
  if (!info.ok() && IsNotExist(info.error())) {
    auto list = env.List(dir);
    const bool empty = list.ok() && std::all_of(list->begin(), list->end(), [](const DirEntry& e) {
                         // A creation cut short may leave its temporary information file.
                         return e.name == kLockFile || e.name == ".DS_Store" ||
                                e.name == std::string(kInfoFile) + ".tmp";
                       });
    if (!empty) {
      // A directory that holds the container's own files has lost its information file.
      const bool ours =
          list.ok() && std::any_of(list->begin(), list->end(), [](const DirEntry& e) {
            return e.name == kWalFile || e.name == kStateFile || e.name == "catalog.db";
          });
      return fail(
          WithAdvice(Errorf("%w: %s has no %s", ErrNotDatabase, dir, kInfoFile), dir, ours));
    }
    Info fresh = opt.NewInfo.value_or(Info());
    fresh.Format = 2;
    fresh.PageSize = size;
    fresh.Created = NowUTC();
    if (fresh.ContainerID.empty()) fresh.ContainerID = NewContainerID();
    if (auto st = WriteInfo(env, dir, fresh); !st.ok()) return fail(st.error());
    info = fresh;
    created = true;
  }
  if (opt.Recover && !created) {
    if (auto changed = CheckInfoFile(env, dir); !changed.ok() && Is(changed.error(), ErrCorrupt)) {
      if (auto st = ChangedInfoFits(env, dir, info); !st.ok()) return fail(s->Damage(st.error()));
    }
  }
  if (!info.ok()) return fail(s->Damage(info.error()));
  s->info_ = *info;
  s->physical_ = uint32_t(info->PageSize);
  s->logical_ = s->physical_;
  s->check_versions_ = opt.CheckVersions;
  if (info->Encrypted()) {
    if (info->Encryption != kCipherName) {
      return fail(Errorf("%w: encryption %q", ErrUnsupportedFeature, info->Encryption));
    }
    if (opt.Key.empty())
      return fail(Errorf("kovra: the container is encrypted and no key was given"));
    auto c = PageCipher::New(opt.Key, info->ContainerID);
    if (!c.ok()) return fail(c.error());
    s->cipher_.emplace(std::move(*c));
    s->logical_ = s->physical_ - kSealOverhead;
  }

  // What the container recorded beside its log, checked before the log is trusted.
  std::optional<ContainerState> state;
  bool restate = false;  // recovery changed the record as read
  if (auto r = ReadState(env, dir); r.ok()) {
    state = std::move(*r);
  } else if (!opt.Recover || !Is(r.error(), ErrCorrupt)) {
    return fail(s->Damage(r.error()));
  } else {
    s->recovered_.push_back(std::string(kStateFile) + " was damaged and is written anew");
  }
  if (state && !created) {
    // A record older than its log would blame the log and the files made since.
    if (auto st = CheckStateAge(env, dir, *state); !st.ok()) {
      if (!opt.Recover) return fail(st.error());
      s->recovered_.push_back(std::string(kStateFile) +
                              " is older than wal.log: the log and its commits are kept, and "
                              "the record is written anew from the container as it is");
      state.reset();
    }
  }
  if (state && !created) {
    if (auto st = CheckInfoFile(env, dir); !st.ok()) {
      if (!opt.Recover || !Is(st.error(), ErrCorrupt)) return fail(st.error());
      s->recovered_.push_back(std::string(kInfoFile) + " is kept as it is now");
      auto crc = InfoFileCrc(env, dir);
      if (!crc.ok()) return fail(crc.error());
      state->info_crcs = {*crc};
      restate = true;
    }
  }
  std::set<std::string> disk;
  if (auto st = Walk(env, dir, "", disk); !st.ok()) return fail(st.error());
  if (auto st = s->OpenLog(opt, state, restate, disk); !st.ok()) return fail(st.error());
  s->tx_counter_ = s->wal_->last_tx();
  s->durable_end_ = s->wal_->size();
  for (const std::string& f : disk) {
    if (EndsWith(f, ".db")) s->known_.insert(f);
  }
  for (const auto& [key, off] : s->wal_->index()) s->known_.insert(key.path);
  s->wal_->SetFloor(s->state_.first_tx != 0 ? s->state_.log_bytes : 0);
  if (s->fold_at_open_) {
    if (auto st = s->Checkpoint(); !st.ok()) return fail(st.error());
  }
  return s;
}

Status Store::OpenLog(const StoreOptions& opt, const std::optional<ContainerState>& state,
                      bool restate, const std::set<std::string>& disk) {
  const std::string path = dir_ + "/" + kWalFile;
  const std::string hint = "; or open it once with KOVRA_RECOVER=" + dir_ +
                           " (or run kovra recover " + dir_ +
                           ") to keep what the damage left (docs/kovra-recovery.md)";
  // A refusal that recovery may get past; with Recover it is noted instead.
  auto refuse = [&](const Error& e) -> Status {
    if (opt.Recover) {
      recovered_.push_back(e.Message());
      return {};
    }
    return Errorf("%w%s", Damage(e), hint);
  };
  bool aside_done = false;
  auto aside = [&](const char* what) -> Status {
    if (aside_done) return {};
    auto name = SetAside(*env_, dir_);
    if (!name.ok()) return name.error();
    recovered_.push_back("the " + std::string(what) + " " + kWalFile + " is kept as " + *name);
    aside_done = true;
    return {};
  };
  auto stat = env_->Lstat(path);
  if (!stat.ok()) return stat.error();
  const bool present = stat->kind != FileKind::kMissing;
  const bool short_log = !present || stat->size < kWalHeader;
  WalOptions wo;
  // A reset keeps what a log generation grows to (the threshold and the commit that crosses
  // it), for the next one to overwrite.
  wo.keep = checkpoint_bytes_ + (1 << 20);
  bool fresh_log = false;  // the log's commits are given up: it starts empty
  if (short_log) {
    Status st;
    if (state && state->first_tx != 0) {
      st = refuse(Errorf(
          "%w: %s is %s, but it held the commits from transaction %d on, which "
          "are not in the data files",
          ErrCorrupt, kWalFile, present ? "shorter than its header" : "missing", state->first_tx));
      fresh_log = true;
    }
    // Without a record (a container restored from a backup, or written before it had one) a
    // missing log is what a restore leaves.
    if (!st.ok()) return st;
    if (state && !fresh_log) wo.new_salt = state->log_salt;
  }
  if (present && fresh_log) {
    if (auto st = aside("old"); !st.ok()) return st;
  }
  // The log of the record's generation, while it holds commits, keeps the length recorded for
  // it: shorter, it was cut (a torn tail never shortens it).
  if (state && !short_log && state->first_tx != 0 && LogSalt(*env_, dir_) == state->log_salt) {
    if (state->log_bytes > stat->size) {
      if (auto st = refuse(Errorf("%w: %s is %d bytes, but it had %d while it held the commits "
                                  "from transaction %d on: it was cut, and the commits past the "
                                  "cut are lost",
                                  ErrCorrupt, kWalFile, stat->size, state->log_bytes,
                                  state->first_tx));
          !st.ok()) {
        return st;
      }
      if (auto st = aside("cut"); !st.ok()) return st;
    } else {
      wo.floor = state->log_bytes;
    }
  }
  auto wal = Wal::Open(*env_, path, physical_, wo);
  if (!wal.ok() && Is(wal.error(), ErrCorrupt)) {
    const bool page_size = wal.error().Message().find("page size") != std::string::npos;
    if (!opt.Recover || page_size) return Errorf("%s: %w%s", kWalFile, Damage(wal.error()), hint);
    recovered_.push_back(std::string(kWalFile) + ": " + wal.error().Message());
    if (auto st = aside("damaged"); !st.ok()) return st;
    wo.cut_at_damage = true;
    wo.floor = 0;
    if (state) {
      wo.header_salt = state->log_salt;
    } else if (auto b = ReadWholeFile(*env_, path); b.ok() && b->size() >= kWalHeader + 9) {
      Salt frame_salt;  // every frame carries its log's salt
      std::copy_n(b->data() + kWalHeader + 1, 8, frame_salt.begin());
      wo.header_salt = frame_salt;
    }
    wal = Wal::Open(*env_, path, physical_, wo);
  }
  if (!wal.ok()) return wal.error();
  wal_ = std::move(*wal);
  if (wal_->damaged_at() != 0) {
    recovered_.push_back(
        Sprintf("%s is cut at offset %d, where the damage begins; the commits "
                "before it are kept",
                kWalFile, wal_->damaged_at()));
  }
  // The log's own directory entry becomes durable with the record beside it, which is always
  // written (and its directory flushed) before the first commit in a log is acknowledged.

  ContainerState next;
  bool lost_pages = false;    // the log held pages of a lost file
  bool sums_trusted = false;  // the record's .sum checksums hold for the files on disk
  if (state) {
    next = *state;
    const Salt& salt = wal_->salt();
    const int age = SaltAge(*state, salt);
    if (fresh_log) {
      // Recovery gave up the log's commits: the log is a new generation.
    } else if (age == 0) {
      sums_trusted = !state->folding;
      if (state->first_tx != 0 && wal_->last_tx() < state->first_tx) {
        if (auto st = refuse(Errorf("%w: %s ends before transaction %d, the first commit it held "
                                    "that is not in the data files",
                                    ErrCorrupt, kWalFile, state->first_tx));
            !st.ok()) {
          return st;
        }
      }
    } else if (age < 0) {
      Error e =
          age == -1
              ? (state->first_tx != 0
                     ? Errorf("%w: %s is an older copy of this container's log (its commits are "
                              "in the data files already); the commits from transaction %d on, "
                              "which only the log it replaced held, are lost",
                              ErrCorrupt, kWalFile, state->first_tx)
                     : Errorf("%w: %s is an older copy of this container's log (its commits are "
                              "in the data files already)",
                              ErrCorrupt, kWalFile))
              : Errorf("%w: %s is not this container's log (the log of another container, or a "
                       "copy older than %s remembers)",
                       ErrCorrupt, kWalFile, kStateFile);
      if (auto st = refuse(e); !st.ok()) return st;
      if (auto st = aside(age == -1 ? "older" : "foreign"); !st.ok()) return st;
      fresh_log = true;
    }
    if (fresh_log && !wal_->index().empty()) {
      if (auto st = wal_->Reset(); !st.ok()) return st;
    }
    // The data files that the last checkpoint left must all be there.
    for (auto it = next.files.begin(); it != next.files.end();) {
      if (disk.count(*it)) {
        ++it;
        continue;
      }
      if (auto st = refuse(Errorf("%w: %s is missing (the container wrote it and never removed "
                                  "it)",
                                  ErrCorrupt, *it));
          !st.ok()) {
        return st;
      }
      // What the log holds of a lost file cannot make it whole: it is not written back.
      size_t dropped = 0;
      for (auto p = wal_->index().begin(); p != wal_->index().end();) {
        if (p->first.path == *it) {
          p = wal_->index().erase(p);
          ++dropped;
        } else {
          ++p;
        }
      }
      recovered_.push_back(*it + " is lost with its rows" +
                           (dropped ? Sprintf(" (%d of its pages in %s are dropped)", dropped,
                                              kWalFile)
                                    : std::string()));
      lost_.push_back(*it);
      lost_pages = lost_pages || dropped > 0;
      next.sums.erase(*it);
      // Its versions would be taken for those of a file made anew under its name.
      if (auto st = env_->Remove(dir_ + "/" + *it + kSumSuffix);
          !st.ok() && !IsNotExist(st.error())) {
        return st;
      }
      it = next.files.erase(it);
    }
    // The log must not bring the dropped pages back at a later open: it is emptied, by a
    // reset or by a fold of what else it holds once the store is open.
    if (lost_pages && wal_->index().empty()) {
      if (auto st = wal_->Reset(next.next_salt); !st.ok()) return st;
    } else if (lost_pages) {
      fold_at_open_ = true;
    }
  } else {
    // A new container, or one restored or written without this record: it gets one now.
    auto crc = InfoFileCrc(*env_, dir_);
    if (!crc.ok()) return crc.error();
    next.info_crcs = {*crc};
    for (const std::string& f : disk) {
      if (EndsWith(f, ".db")) next.files.insert(f);
    }
  }
  if (auto st = CheckSums(opt, next, sums_trusted, disk, refuse); !st.ok()) return st;
  // The record describes the log as it is now: its salt, its first commit and the next salt.
  NextGeneration(next, wal_->salt());
  next.first_tx = wal_->first_tx();
  next.log_bytes = next.first_tx != 0 ? wal_->file_bytes() : 0;
  if (!state || restate || next != *state) return SaveState(std::move(next));
  state_ = std::move(next);
  return {};
}

Status Store::CheckSums(const StoreOptions& opt, ContainerState& next, bool trusted,
                        const std::set<std::string>& disk,
                        const std::function<Status(const Error&)>& refuse) {
  // The data is not at fault: the way back is to write the side file anew from it.
  auto refuse_sum = [&](const Error& e) -> Status {
    if (opt.Recover) return refuse(e);
    return Errorf("%w; the data file is not blamed: open the container once with "
                  "KOVRA_RECOVER=%s (or run kovra recover %s) to write it anew from the data "
                  "(docs/kovra-recovery.md)",
                  e, dir_, dir_);
  };
  for (auto it = next.sums.begin(); it != next.sums.end();) {
    it = next.files.count(it->first) ? std::next(it) : next.sums.erase(it);
  }
  for (const std::string& f : next.files) {
    const std::string sum = f + kSumSuffix;
    auto listed = next.sums.find(f);
    if (!disk.count(sum)) {
      if (!trusted || listed == next.sums.end()) continue;
      if (auto st = refuse_sum(Errorf("%w: %s is missing (the container wrote it: it holds the "
                                      "versions of the pages of %s)",
                                      ErrCorrupt, sum, f));
          !st.ok()) {
        return st;
      }
    } else {
      auto bytes = ReadWholeFile(*env_, dir_ + "/" + sum);
      if (!bytes.ok()) return bytes.error();
      if (!trusted && bytes->size() % 4 == 0) {
        next.sums[f] = SumCrc(*bytes);  // taken as it is: a fold may have been writing it
        continue;
      }
      Error bad;
      if (bytes->size() % 4 != 0) {
        bad = Errorf("%w: %s is cut (%d bytes, not a whole number of page versions)", ErrCorrupt,
                     sum, bytes->size());
      } else if (trusted && SumCrc(*bytes) != listed->second) {
        bad = Errorf("%w: %s is damaged or an older copy (it is not what the last checkpoint "
                     "wrote)",
                     ErrCorrupt, sum);
      }
      if (!bad) {
        next.sums[f] = SumCrc(*bytes);
        continue;
      }
      // A fold cut short may leave a torn last version: it is read again quietly.
      if (trusted) {
        if (auto st = refuse_sum(bad); !st.ok()) return st;
      }
    }
    // Recovery reads the versions again from the data file as it is.
    auto crc = RebuildSum(f);
    if (!crc.ok()) return crc.error();
    next.sums[f] = *crc;
    if (trusted) recovered_.push_back(sum + " is written anew from " + f + " as it is");
  }
  next.folding = false;
  return {};
}

Result<uint32_t> Store::RebuildSum(const std::string& path) {
  auto data = ReadWholeFile(*env_, dir_ + "/" + path);
  if (!data.ok()) return data.error();
  const size_t pages = data->size() / physical_;
  Bytes tags(4 * pages);
  for (size_t n = 0; n < pages; ++n) {
    Put32(tags.data() + 4 * n,
          VersionTag(n, std::span<const uint8_t>(data->data() + n * physical_, physical_),
                     cipher_.has_value()));
  }
  const std::string rel = path + kSumSuffix;
  const size_t slash = rel.rfind('/');
  const std::string sub = slash == std::string::npos ? dir_ : dir_ + "/" + rel.substr(0, slash);
  const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  if (auto st = ReplaceFile(*env_, sub, name, tags); !st.ok()) return st.error();
  return SumCrc(tags);
}

void Store::WaitRecordFree(std::unique_lock<std::mutex>& lock) {
  while (fold_io_ || syncing_) {
    if (fold_io_) {
      fold_cv_.wait(lock);
    } else {
      commit_cv_.wait(lock);
    }
  }
}

Status Store::SaveState(ContainerState next) {
  if (auto st = WriteState(*env_, dir_, next); !st.ok()) return st;
  state_ = std::move(next);
  return {};
}

ContainerState Store::Marked(uint64_t tx) const {
  ContainerState next = state_;
  NextGeneration(next, wal_->salt());
  next.first_tx = tx;
  next.log_bytes = wal_->file_bytes();
  return next;
}

Store::~Store() { (void)Close(); }

void Store::Release() {
  handles_.clear();
  version_handles_.clear();
  wal_.reset();
  lock_file_.reset();
}

Info Store::GetInfo() const {
  std::lock_guard lock(mu_);
  return info_;
}

Status Store::SetKeyInfo(const Info& in) {
  std::unique_lock lock(mu_);
  if (closed_) return ErrClosed;
  WaitRecordFree(lock);
  if (!info_.Encrypted()) return Errorf("kovra: the container is not encrypted");
  Info next = info_;
  next.KeySource = in.KeySource;
  next.WrappedKey = in.WrappedKey;
  next.KeyRef = in.KeyRef;
  next.KDFSalt = in.KDFSalt;
  next.KDFMemory = in.KDFMemory;
  next.KDFTime = in.KDFTime;
  next.KDFThreads = in.KDFThreads;
  // While the file is replaced, either text may be the one on disk after a crash.
  const uint32_t crc = Crc32c(InfoText(next));
  ContainerState both = state_;
  if (std::find(both.info_crcs.begin(), both.info_crcs.end(), crc) == both.info_crcs.end()) {
    both.info_crcs.push_back(crc);
    if (auto st = SaveState(both); !st.ok()) return st;
  }
  if (auto st = WriteInfo(*env_, dir_, next); !st.ok()) return st;
  info_ = std::move(next);
  ContainerState only = state_;
  only.info_crcs = {crc};
  return SaveState(std::move(only));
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

uint32_t VersionTag(PageID n, std::span<const uint8_t> image, bool sealed) {
  if (n == 0) return Get32(image.data() + 64);
  return Get32(image.data() + (sealed ? 0 : 4));
}

std::vector<uint32_t>& Store::Versions(uint32_t file, const std::string& path) {
  if (versions_.size() <= file) versions_.resize(file + 1);
  VersionFile& v = versions_[file];
  if (!v.loaded) {
    v.loaded = true;
    // A data file without one (written before it existed, or restored) has no versions yet.
    if (auto bytes = ReadWholeFile(*env_, dir_ + "/" + path + kSumSuffix); bytes.ok()) {
      v.tags.resize(bytes->size() / 4);
      for (size_t i = 0; i < v.tags.size(); ++i) v.tags[i] = Get32(bytes->data() + 4 * i);
    }
  }
  return v.tags;
}

Result<PageCache::Buffer> Store::ReadCommitted(uint32_t file, const std::string& path, PageID n,
                                               bool staged) {
  if (staged && !staged_pages_.empty()) {
    if (auto it = staged_pages_.find({file, n}); it != staged_pages_.end()) return it->second.page;
  }
  if (auto hit = cache_->Get(file, n)) return hit;
  // The page goes into the buffer of one the cache evicted when there is one: no allocation
  // and no clearing before a read that fills it.
  std::shared_ptr<Bytes> page = cache_->TakeSpare(physical_);
  bool from_file = false;
  if (auto it = wal_->index().find(PageKeyRef{path, n}); it != wal_->index().end()) {
    auto r = wal_->Read(it->second);
    if (!r.ok()) return r.error();
    if (!page) page = std::make_shared<Bytes>();
    *page = std::move(*r);
  } else {
    auto h = Handle(path, false);
    if (!h.ok()) return Damage(Errorf("%w: %s: %v", ErrCorrupt, path, h.error()));
    if (!page) page = std::make_shared<Bytes>(physical_);
    auto got = (*h)->ReadAt(n * physical_, *page);
    if (!got.ok()) return got.error();
    if (*got < page->size()) {
      return Damage(Errorf("%w: %s page %d is past the end of the file", ErrCorrupt, path, n));
    }
    from_file = true;
  }
  Bytes& image = *page;
  const uint32_t tag = from_file && check_versions_ ? VersionTag(n, image, cipher_.has_value()) : 0;
  if (n >= 1) {
    if (cipher_) {
      auto plain = cipher_->Open(path, n, image);
      if (!plain.ok()) return Damage(plain.error());
      image = std::move(*plain);
    }
    if (StoredChecksum(image) != Checksum(image)) {
      return Damage(Errorf("%w: %s page %d checksum mismatch", ErrCorrupt, path, n));
    }
  }
  // A page that passed its own checks may still be older than what the last checkpoint wrote.
  // A damaged header is left to the header decoder, which names the damage.
  if (tag != 0 && (n >= 1 || Crc32c(std::span<const uint8_t>(image.data(), 64)) == tag)) {
    const auto& tags = Versions(file, path);
    if (n < tags.size() && tags[n] != 0 && tags[n] != tag) {
      return Damage(
          Errorf("%w: %s page %d is older than the version the last checkpoint wrote "
                 "(a write the disk lost, or an older copy of the file put back)",
                 ErrCorrupt, path, n));
    }
  }
  cache_->Put(file, n, page, /*read=*/true);
  return PageRef(std::move(page));
}

Status Store::Poison(const Error& cause) {
  if (!poisoned_) poisoned_ = cause;
  return cause;
}

Status Store::Close() {
  std::unique_lock lock(mu_);
  SettleLocked(lock);
  if (closed_) return {};
  folder_stop_ = true;
  fold_cv_.notify_all();
  if (std::jthread folder = std::move(folder_); folder.joinable()) {
    lock.unlock();
    folder.join();
    lock.lock();
  }
  // A Checkpoint on another thread may still fold; a backup may still copy the data files.
  fold_cv_.wait(lock, [&] { return !folding_ && fold_holds_ == 0; });
  if (closed_) return {};
  Status st = wal_ ? Fold(lock) : Status();
  // A log that the checkpoint could not reset still loses its zeros written ahead.
  if (wal_ && !poisoned_) {
    if (Status trim = wal_->Trim(); st.ok()) st = trim;
  }
  closed_ = true;
  Release();
  return st;
}

Status Store::RemoveFiles(const std::vector<std::string>& paths) {
  std::unique_lock lock(mu_);
  if (closed_) return ErrClosed;
  for (const std::string& path : paths) {
    if (auto st = ValidPath(path); !st.ok()) return st;
  }
  // The fold writes through the files' handles and the record outside mu_, and a flush the
  // record; what the fold wrote of these files before is dropped from its end.
  WaitRecordFree(lock);
  if (folding_) fold_dropped_.insert(paths.begin(), paths.end());
  // The record stops listing the files before they go, so a crash never leaves a listed file
  // missing.
  ContainerState next = state_;
  for (const std::string& path : paths) {
    next.files.erase(path);
    next.sums.erase(path);
  }
  if (next != state_) {
    if (auto st = SaveState(std::move(next)); !st.ok()) return st;
  }
  Error first;
  for (const std::string& path : paths) {
    handles_.erase(path);
    version_handles_.erase(path);
    known_.erase(path);
    for (auto it = wal_->index().begin(); it != wal_->index().end();) {
      it = it->first.path == path ? wal_->index().erase(it) : std::next(it);
    }
    const uint32_t file = FileNumber(path);
    cache_->EraseFile(file);
    if (file < versions_.size()) versions_[file] = VersionFile();
    for (const std::string& victim : {path + kSumSuffix, path}) {
      if (auto st = env_->Remove(dir_ + "/" + victim);
          !st.ok() && !IsNotExist(st.error()) && !first) {
        first = st.error();
      }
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
  std::unique_lock lock(mu_);
  if (closed_) return ErrClosed;
  if (write) {
    auto refused = [&]() -> Status {
      if (closed_) return ErrClosed;
      if (poisoned_) {
        return Errorf("kovra: writes refused after a failed write; reopen the database: %w",
                      poisoned_);
      }
      if (writer_) return Errorf("kovra: a write transaction is already open");
      return {};
    };
    if (auto st = refused(); !st.ok()) return st.error();
    if (wal_->size() >= checkpoint_bytes_) {
      WantFold();
      // Writers that outran the fold wait for it, so the log stays bounded. A fold that began
      // on a long log (held through a backup) is outrun only by a checkpoint's worth more.
      if (folding_ && wal_->size() >= std::max(2 * checkpoint_bytes_,
                                               fold_start_bytes_ + checkpoint_bytes_)) {
        fold_cv_.wait(lock, [&] { return !folding_; });
        if (auto st = refused(); !st.ok()) return st.error();
      }
    }
    writer_ = true;
  }
  return std::unique_ptr<Tx>(new Tx(this, write));
}

void Store::Settle() {
  std::unique_lock lock(mu_);
  SettleLocked(lock);
}

void Store::SettleLocked(std::unique_lock<std::mutex>& lock) {
  while (!queued_.empty() || syncing_ || !durable_.empty() || publishing_) {
    if (!queued_.empty()) {
      const std::shared_ptr<StagedCommit> last = queued_.back();
      Drive(lock, *last);
    } else {
      commit_cv_.wait(lock);
    }
  }
}

void Store::AddStaged(std::shared_ptr<StagedCommit> c) {
  c->seq = ++stage_seq_;
  for (const Tx::Written& w : c->pages) {
    auto [it, fresh] = staged_pages_.try_emplace({w.file, w.key.page}, StagedPage{c->seq, w.page});
    if (fresh) continue;
    ReleaseReplaced(it->second.seq, w.file, w.key.page);
    it->second = StagedPage{c->seq, w.page};
  }
  for (const std::string& path : c->created) staged_files_.insert_or_assign(path, c->seq);
  queued_.push_back(std::move(c));
}

void Store::ReleaseReplaced(uint64_t seq, uint32_t file, PageID page) {
  // The queued commits are those numbered from the front's on, without a gap: a flush takes
  // them all, a failure fails them all. An older one is in a batch whose write reads it.
  if (queued_.empty() || seq < queued_.front()->seq) return;
  const uint64_t at_queue = seq - queued_.front()->seq;
  if (at_queue >= queued_.size() || queued_[at_queue]->seq != seq) return;
  StagedCommit& old = *queued_[at_queue];
  auto at = old.dirty.find(Tx::DirtyKey{file, page});
  if (at == old.dirty.end()) return;
  // The entry stays (a batch's keys point into the list); only its bytes go.
  old.pages[at->second].page.reset();
  if (!old.sealed.empty()) Bytes().swap(old.sealed[at->second]);
}

size_t Store::QueuedImageBytes() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& c : queued_) {
    for (const Tx::Written& w : c->pages) n += w.page ? w.page->size() : 0;
    for (const Bytes& b : c->sealed) n += b.size();
  }
  return n;
}

void Store::DropStaged(const StagedCommit& c) {
  for (const Tx::Written& w : c.pages) {
    auto it = staged_pages_.find({w.file, w.key.page});
    if (it != staged_pages_.end() && it->second.seq == c.seq) staged_pages_.erase(it);
  }
  for (const std::string& path : c.created) {
    auto it = staged_files_.find(path);
    if (it != staged_files_.end() && it->second == c.seq) staged_files_.erase(it);
  }
}

void Store::WakeQueued() {
  // The newest queued commit's committer leads the next flush, which takes all of them; the
  // others sleep on until they are done. One that has not come to wait yet leads when it does.
  if (!queued_.empty()) queued_.back()->cv.notify_all();
  commit_cv_.notify_all();
}

void Store::Drive(std::unique_lock<std::mutex>& lock, StagedCommit& c) {
  bool hinted = !on_long_wait_;
  while (!c.done) {
    if (syncing_ || c.batched || hold_flush_) {
      // Another committer writes and flushes, a publisher is on its way to this commit, or a
      // fold is about to reset the log.
      if (hinted) {
        c.cv.wait(lock);
      } else if (c.cv.wait_for(lock, kLongWait) == std::cv_status::timeout) {
        // A stalled flush: the hook runs unlocked; the loop then looks at the state afresh, so
        // a wake-up meanwhile is not lost.
        hinted = true;
        lock.unlock();
        on_long_wait_();
        lock.lock();
      }
    } else if (poisoned_) {
      FailStaged(lock, poisoned_);
    } else {
      LeadFlush(lock);
    }
  }
}

void Store::LeadFlush(std::unique_lock<std::mutex>& lock) {
  syncing_ = true;
  auto b = std::make_shared<CommitBatch>();
  b->commits.assign(queued_.begin(), queued_.end());
  queued_.clear();
  for (const auto& c : b->commits) c->batched = true;
  const uint64_t id = ++tx_counter_;
  // The newest image of each page; the batch lands whole or not at all. Only the newest holds
  // one once a later queued commit wrote the page again (ReleaseReplaced).
  std::vector<WalImage> images;
  {
    std::unordered_map<std::pair<uint32_t, PageID>, bool, FilePageHash> seen;
    for (auto c = b->commits.rbegin(); c != b->commits.rend(); ++c) {
      for (size_t i = (*c)->pages.size(); i-- > 0;) {
        const Tx::Written& w = (*c)->pages[i];
        if (!seen.emplace(std::pair{w.file, w.key.page}, true).second) continue;
        const Bytes& image = (*c)->sealed.empty() || w.key.page == 0 ? *w.page : (*c)->sealed[i];
        images.push_back({&w.key, image});
      }
    }
    std::reverse(images.begin(), images.end());
  }
  for (const WalImage& im : images) b->keys.push_back(im.key);
  // Stage and flush outside mu_: readers go on with the published state meanwhile, and writers
  // stage the next batch.
  lock.unlock();
  auto written = wal_->Stage(id, images);
  Status st = written.ok() ? wal_->Flush() : Status(written.error());
  lock.lock();
  if (st.ok()) {
    // The record that the log holds commits goes before the first one is acknowledged, and
    // again each time the log file grows, with its length. It is written outside mu_ as well;
    // whoever else writes the record waits for syncing_. A fold that just reset the log may
    // still write its record, which this one follows.
    fold_cv_.wait(lock, [&] { return !record_io_; });
    const bool marked = state_.log_salt == wal_->salt() && state_.first_tx != 0;
    if (!marked || wal_->file_bytes() > state_.log_bytes) {
      ContainerState mark = marked ? state_ : Marked(id);
      mark.log_bytes = wal_->file_bytes();
      lock.unlock();
      st = WriteState(*env_, dir_, mark);
      lock.lock();
      if (st.ok()) {
        wal_->SetFloor(mark.log_bytes);
        state_ = std::move(mark);
      }
    }
  }
  syncing_ = false;
  if (!st.ok()) {
    for (const auto& c : b->commits) {
      DropStaged(*c);
      c->result = st;
      c->done = true;
      c->cv.notify_all();
    }
    FailStaged(lock, st.error());
    return;
  }
  b->at = std::move(*written);
  durable_end_ = b->at.end;
  durable_.push_back(std::move(b));
  if (publishing_) {
    WakeQueued();  // one of them leads the next flush
    return;
  }
  // The next flush's leader is woken once the publish lets mu_ go, rather than to wait for it.
  commit_cv_.notify_all();
  PublishDurable(lock, queued_.empty() ? nullptr : queued_.back());
}

void Store::PublishDurable(std::unique_lock<std::mutex>& lock,
                           std::shared_ptr<StagedCommit> lead_next) {
  publishing_ = true;
  while (!durable_.empty()) {
    lock.unlock();
    if (lead_next) {
      lead_next->cv.notify_all();
      lead_next.reset();
    }
    std::vector<std::shared_ptr<CommitBatch>> published;
    auto publish = [&] {
      std::unique_lock l(mu_);
      while (!durable_.empty()) {
        std::shared_ptr<CommitBatch> b = std::move(durable_.front());
        durable_.pop_front();
        PublishBatch(b);
        for (const auto& c : b->commits) {
          if (c->on_publish) {
            l.unlock();
            c->on_publish();
            l.lock();
          }
          c->done = true;
        }
        published.push_back(std::move(b));
      }
    };
    if (gate_) {
      gate_(publish);
    } else {
      publish();
    }
    // Woken before mu_ is taken again: a committer woken under it would at once wait for it.
    // Each was marked done under mu_, which its waiter tests before it sleeps.
    for (const auto& b : published) {
      for (const auto& c : b->commits) c->cv.notify_all();
    }
    lock.lock();
    commit_cv_.notify_all();
  }
  publishing_ = false;
  commit_cv_.notify_all();
  if (lead_next) lead_next->cv.notify_all();
}

void Store::PublishBatch(const std::shared_ptr<CommitBatch>& b) {
  wal_->Publish(b->at, b->keys);
  for (const auto& c : b->commits) {
    DropStaged(*c);
    const std::string* known = nullptr;
    for (const Tx::Written& w : c->pages) {
      // A page without its image was written again by a later commit of the batch.
      if (w.page) cache_->Put(w.file, w.key.page, w.page);
      if (known == nullptr || *known != w.key.path) {
        known = &w.key.path;
        known_.insert(w.key.path);
      }
    }
  }
  // The fold that comes copies the batch's pages from it, also those the cache has no room for.
  if (wal_->size() >= checkpoint_bytes_) {
    last_batch_ = b;
    WantFold();
  }
}

void Store::FailStaged(std::unique_lock<std::mutex>& lock, const Error& err) {
  (void)Poison(err);
  commit_cv_.wait(lock, [&] { return !syncing_; });
  // Cut back so that a commit reported as failed can never be found by a later recovery.
  (void)wal_->CutBack(durable_end_);
  for (const auto& c : queued_) {
    DropStaged(*c);
    c->result = err;
    c->done = true;
    c->cv.notify_all();
  }
  queued_.clear();
  commit_cv_.notify_all();
}

}  // namespace kovra::storage

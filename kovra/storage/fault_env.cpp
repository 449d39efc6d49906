/*
 * Keeps a file system in memory whose calls can be made to fail and whose power can be cut. Live
 * state sits in a path map and in the inodes' `data`; beside it are a durable side and a log of
 * the changes not yet synced. File and directory syncs move logged changes to the durable side,
 * while Crash lands a chosen part of the log and rebuilds the live state from what is durable. An
 * epoch number, raised at a crash, retires older handles and locks, and one mutex guards the
 * shared state.
 */
#include "kovra/storage/fault_env.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>

namespace kovra::storage {

namespace {

constexpr uint64_t kSector = 512;

// Writing past the end zero-fills the gap: 10 bytes at offset 100 of a 50-byte file give 110
// bytes, with 50 to 99 zero.
void ApplyWrite(Bytes& to, uint64_t off, std::span<const uint8_t> data) {
  if (to.size() < off + data.size()) to.resize(off + data.size());
  std::copy(data.begin(), data.end(), to.begin() + static_cast<ptrdiff_t>(off));
}

std::string NameOf(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

}  // namespace

// Shared by the tree, the durable entries, the change log and open handles, so a file removed or
// renamed while open still reads and writes through its handles.
struct FaultEnv::Inode {
  bool dir = false;
  unsigned mode = 0600;
  Bytes data;                                   // what reads see
  Bytes durable;                                // what survives a crash
  std::map<std::string, Node> durable_entries;  // a directory's entries that survive a crash
  uint64_t lock_owner = 0;
  uint64_t lock_epoch = 0;
};

class FaultEnv::Handle final : public File {
 public:
  Handle(FaultEnv* env, std::string path, std::shared_ptr<Inode> inode, uint64_t epoch, uint64_t id,
         bool read_only, bool direct)
      : env_(env),
        path_(std::move(path)),
        inode_(std::move(inode)),
        epoch_(epoch),
        id_(id),
        read_only_(read_only),
        direct_(direct) {}
  // Frees the file lock only if this handle took it; a later holder has another id and keeps its
  // lock. It takes the environment's mutex, so the FaultEnv must outlive its handles.
  ~Handle() override {
    std::lock_guard lock(env_->mu_);
    if (inode_->lock_owner == id_) inode_->lock_owner = 0;
  }

  Result<size_t> ReadAt(uint64_t off, std::span<uint8_t> buf) override {
    std::lock_guard lock(env_->mu_);
    if (int e = Dead(Op::kRead)) return PathError("read", path_, e);
    if (!Aligned(off, buf.data(), buf.size())) return PathError("read", path_, EINVAL);
    const Bytes& d = inode_->data;
    if (off >= d.size()) return size_t{0};
    const size_t n = std::min<size_t>(buf.size(), d.size() - off);
    std::memcpy(buf.data(), d.data() + off, n);
    return n;
  }

  Status WriteAt(uint64_t off, std::span<const uint8_t> data) override {
    return Write(off, data, Aligned(off, data.data(), data.size()));
  }

  Status WriteAtV(uint64_t off, std::span<const std::span<const uint8_t>> pieces) override {
    Bytes joined;
    bool aligned = Aligned(off, nullptr, 0);
    // Alignment is judged on the caller's pieces, since the joined copy has an address of its own.
    // Joining makes one logged change, so a crash treats the pieces as a single write.
    for (auto p : pieces) {
      aligned = aligned && Aligned(0, p.data(), p.size());
      joined.insert(joined.end(), p.begin(), p.end());
    }
    return Write(off, joined, aligned);
  }

  Status Sync() override {
    if (const int64_t us = env_->slow_sync_us_.load(); us > 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(us));
    }
    std::unique_lock lock(env_->mu_);
    if (env_->hold_syncs_ && path_.find(*env_->hold_syncs_) != std::string::npos) {
      ++env_->held_syncs_;
      env_->sync_gate_.notify_all();
      // The wait releases the mutex, so other threads can write or even call Crash meanwhile; that
      // is why the epoch is checked only afterwards. There is no timeout: a held sync returns only
      // after ReleaseSyncs.
      env_->sync_gate_.wait(lock, [&] { return !env_->hold_syncs_; });
      --env_->held_syncs_;
    }
    if (epoch_ != env_->epoch_) return PathError("sync", path_, EIO);
    const int e = Dead(Op::kSync);
    // Power is failing: what the sync had not written yet is the crash's to decide.
    if (env_->power_off_) return PathError("sync", path_, e);
    // Like a real kernel after a failed flush: some of the writes may have reached the disk,
    // the rest are gone for good, though reads still see them.
    std::mt19937_64 rng(env_->changes_log_.size() * 7919 + off_salt_++);
    // Entry changes carry no inode and are passed over, so a new file's name can still be lost
    // until SyncDir. Landing in log order lets the later of two overlapping writes win.
    auto& log = env_->changes_log_;
    for (auto it = log.begin(); it != log.end();) {
      if (it->inode != inode_) {
        ++it;
        continue;
      }
      if (e == 0 || rng() % 2) Land(*it, false, 0);
      // Erased even when it did not land, so a retried sync that succeeds cannot bring the lost
      // bytes back.
      it = log.erase(it);
    }
    if (e) return PathError("sync", path_, e);
    return {};
  }

  Status WriteBack(uint64_t, uint64_t, bool) override {
    std::lock_guard lock(env_->mu_);
    // Not a change: the writes stay as much at a crash's mercy as before.
    int e = epoch_ != env_->epoch_ ? EIO : env_->Check(Op::kWriteBack, path_, false);
    if (e == 0 && env_->power_off_) e = EIO;
    if (e) return PathError("write back", path_, e);
    return {};
  }

  Status Truncate(uint64_t size) override {
    std::lock_guard lock(env_->mu_);
    if (int e = Dead(Op::kTruncate)) return PathError("truncate", path_, e);
    if (read_only_) return PathError("truncate", path_, EBADF);
    Resize(Change::kTruncate, size);
    return {};
  }

  // A longer file, lost at a crash until a sync like any write; never a shorter one.
  Status Allocate(uint64_t size) override {
    std::lock_guard lock(env_->mu_);
    if (int e = Dead(Op::kAllocate)) return PathError("allocate", path_, e);
    if (read_only_) return PathError("allocate", path_, EBADF);
    if (size <= inode_->data.size()) return {};
    Resize(Change::kGrow, size);
    return {};
  }

  Result<uint64_t> Size() override {
    std::lock_guard lock(env_->mu_);
    if (epoch_ != env_->epoch_) return PathError("stat", path_, EIO);
    return static_cast<uint64_t>(inode_->data.size());
  }

  Result<FileStat> Stat() override {
    std::lock_guard lock(env_->mu_);
    if (epoch_ != env_->epoch_) return PathError("stat", path_, EIO);
    return FileStat{FileKind::kFile, inode_->mode, uint32_t(::geteuid()),
                    uint64_t(inode_->data.size())};
  }

  Status Lock() override {
    std::lock_guard lock(env_->mu_);
    if (epoch_ != env_->epoch_) return PathError("lock", path_, EIO);
    // The holder's own second call is refused too, as the id is not compared. A lock left from an
    // earlier epoch counts as free.
    if (inode_->lock_owner != 0 && inode_->lock_epoch == env_->epoch_) return ErrLocked;
    inode_->lock_owner = id_;
    inode_->lock_epoch = epoch_;
    return {};
  }

 private:
  // A new length, recorded as a change a crash may lose until the next sync. Needs env_->mu_.
  void Resize(Change::Kind kind, uint64_t size) {
    inode_->data.resize(size);
    Change c;
    c.kind = kind;
    c.inode = inode_;
    c.off = size;
    env_->Record(std::move(c));
  }

  Status Write(uint64_t off, std::span<const uint8_t> data, bool aligned) {
    std::lock_guard lock(env_->mu_);
    if (int e = Dead(Op::kWrite)) return PathError("write", path_, e);
    if (read_only_) return PathError("write", path_, EBADF);
    if (!aligned) return PathError("write", path_, EINVAL);
    ApplyWrite(inode_->data, off, data);
    Change c;
    c.kind = Change::kWrite;
    c.inode = inode_;
    c.off = off;
    c.bytes.assign(data.begin(), data.end());
    env_->Record(std::move(c));
    return {};
  }

  // A direct handle's calls must be aligned as the kernel asks: buffer, offset and length.
  bool Aligned(uint64_t off, const void* p, size_t n) const {
    return !direct_ || (off % kDirectBlock == 0 && n % kDirectBlock == 0 &&
                        reinterpret_cast<uintptr_t>(p) % kDirectBlock == 0);
  }

  // The errno this call fails with: EIO on a handle from before a crash, or an injected fault.
  int Dead(Op op) {
    // Tested before Check, so calls on a stale handle are neither counted nor use up a fault.
    if (epoch_ != env_->epoch_) return EIO;
    return env_->Check(op, path_);
  }

  FaultEnv* env_;
  std::string path_;
  std::shared_ptr<Inode> inode_;
  uint64_t epoch_;
  uint64_t id_;
  bool read_only_;
  bool direct_;
  uint64_t off_salt_ = 0;
};

FaultEnv::FaultEnv() : root_(std::make_shared<Inode>()) {
  root_->dir = true;
  root_->mode = 0755;
}
FaultEnv::~FaultEnv() = default;

// With skip = 2, two matching calls get past this fault and the third fails with `err`, which uses
// the fault up.
void FaultEnv::FailAfter(Op op, int skip, int err, std::string_view path_part) {
  std::lock_guard lock(mu_);
  faults_.push_back({op, skip, err, std::string(path_part)});
}

void FaultEnv::ClearFaults() {
  std::lock_guard lock(mu_);
  faults_.clear();
}

uint64_t FaultEnv::Count(Op op, std::string_view path_part) const {
  std::lock_guard lock(mu_);
  return static_cast<uint64_t>(std::count_if(calls_.begin(), calls_.end(), [&](const auto& c) {
    return c.first == op && c.second.find(path_part) != std::string::npos;
  }));
}

void FaultEnv::ResetCounts() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

// Restarts the count: with n = 2 two changes pass, the third and each later one fail with EIO
// until Crash or another DieAfter. A negative n sets no limit.
void FaultEnv::DieAfter(int64_t n) {
  std::lock_guard lock(mu_);
  die_after_ = n;
  changes_ = 0;
  power_off_ = false;
}

int64_t FaultEnv::Changes() const {
  std::lock_guard lock(mu_);
  return changes_;
}

// Returns 0 to go on or the errno to fail with; needs mu_ held. Calls are logged first, so Count
// includes failed ones. A change stopped by the power cut returns before the faults are looked at
// and leaves their skips untouched, while one failed by an injected fault still counts in
// changes_.
int FaultEnv::Check(Op op, const std::string& path, bool changes) {
  calls_.emplace_back(op, path);
  if (changes && op != Op::kRead) {
    const bool dead = die_after_ >= 0 && changes_ >= die_after_;
    ++changes_;
    if (dead) {
      power_off_ = true;
      return EIO;
    }
  }
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->op != op || path.find(it->part) == std::string::npos) continue;
    // Each pending fault counts down on its own, so one call can lower the skips of several; the
    // first with none left fires and ends the search.
    if (it->skip > 0) {
      --it->skip;
      continue;
    }
    const int err = it->err;
    faults_.erase(it);
    return err;
  }
  return 0;
}

Error FaultEnv::Fail(Op op, const std::string& path, int err) {
  // Indexed by the value of Op, so a new operation needs its name at the matching position.
  static constexpr const char* kNames[] = {"open",   "read",   "write", "sync", "truncate",
                                           "rename", "remove", "mkdir", "sync", "write back", "allocate"};
  return PathError(kNames[static_cast<int>(op)], path, err);
}

// Null for a missing path and for a file alike. Paths are compared as written, so "/a/" does not
// find "/a".
std::shared_ptr<FaultEnv::Inode> FaultEnv::DirInode(const std::string& path) {
  if (path == "/") return root_;
  auto it = tree_.find(path);
  if (it == tree_.end() || !it->second.dir) return nullptr;
  return it->second.inode;
}

void FaultEnv::Land(const Change& c, bool torn, uint64_t tear_bits, bool in_order) {
  switch (c.kind) {
    case Change::kWrite: {
      if (!torn) {
        ApplyWrite(c.inode->durable, c.off, c.bytes);
        return;
      }
      // Torn: each sector lands or not, in no particular order; or, in order, the sectors
      // before a random one.
      const uint64_t sectors = (c.bytes.size() + kSector - 1) / kSector;
      // A 1300-byte write has 3 sectors. In order, tear_bits = 6 gives 6 % 4 = 2, so the first
      // 1024 bytes land; the added one lets both none and all of them occur.
      const uint64_t landed = in_order ? tear_bits % (sectors + 1) : 0;
      for (uint64_t s = 0, i = 0; s < c.bytes.size(); s += kSector, ++i) {
        std::mt19937_64 bit(tear_bits + i);
        if (in_order ? i >= landed : bit() % 2 == 0) continue;
        const uint64_t n = std::min<uint64_t>(kSector, c.bytes.size() - s);
        ApplyWrite(c.inode->durable, c.off + s, std::span<const uint8_t>(c.bytes).subspan(s, n));
      }
      return;
    }
    case Change::kTruncate:
      c.inode->durable.resize(c.off);
      return;
    case Change::kGrow:
      // Never shrinks: when a truncation from 8192 to 0 is lost but the later growth to 4096
      // lands, the durable file keeps its 8192 bytes.
      if (c.inode->durable.size() < c.off) c.inode->durable.resize(c.off);
      return;
    case Change::kEntries:
      for (const auto& e : c.entries) {
        // SyncDir has already settled this half. Landing it again could undo newer durable
        // entries, such as a file created since under a name that was renamed away.
        if (e.synced) continue;
        if (e.node) {
          e.dir->durable_entries[e.name] = *e.node;
        } else {
          e.dir->durable_entries.erase(e.name);
        }
      }
      return;
  }
}

// Decides the fate of the unsynced changes, then replaces the live state with the durable one. The
// same log, loss and seed give the same result.
void FaultEnv::Crash(Loss loss, uint64_t seed) {
  std::lock_guard lock(mu_);
  std::mt19937_64 rng(seed);
  ++epoch_;
  dir_unlocked_.notify_all();  // the locks of the dead handles are gone
  die_after_ = -1;
  power_off_ = false;
  faults_.clear();
  const size_t n = changes_log_.size();
  // Ranges over 0 to n. With n = 3 and cut = 1, change 0 lands whole, change 1 lands its leading
  // sectors if it is a write, and change 2 is lost; cut = n loses nothing.
  const size_t cut = loss == Loss::kPrefix ? size_t(rng() % (n + 1)) : n;
  for (size_t i = 0; i < n; ++i) {
    const Change& c = changes_log_[i];
    const bool write = c.kind == Change::kWrite;
    switch (loss) {
      case Loss::kDropAll:
        break;
      case Loss::kKeepAll:
        Land(c, false, 0);
        break;
      case Loss::kRandom: {
        // 0 loses the change and 1 lands it whole; 2 lands it torn and is drawn only for writes,
        // as other changes have no sectors.
        const int fate = int(rng() % (write ? 3 : 2));
        if (fate != 0) Land(c, fate == 2, rng());
        break;
      }
      case Loss::kPrefix:
        if (i < cut) {
          Land(c, false, 0);
        } else if (i == cut && write) {
          Land(c, true, rng(), true);
        }
        break;
    }
  }
  changes_log_.clear();
  // The name space after the crash is what the durable entries reach from the root.
  std::map<std::string, Node> rebuilt;
  std::vector<std::pair<std::string, std::shared_ptr<Inode>>> dirs{{"/", root_}};
  while (!dirs.empty()) {
    auto [dir, inode] = dirs.back();
    dirs.pop_back();
    // A directory whose own entry was not durable is never reached, so files synced inside it
    // vanish with it.
    for (const auto& [name, node] : inode->durable_entries) {
      const std::string path = (dir == "/" ? "/" : dir + "/") + name;
      rebuilt[path] = node;
      if (node.dir) {
        dirs.emplace_back(path, node.inode);
      } else {
        node.inode->data = node.inode->durable;
        node.inode->lock_owner = 0;
      }
    }
  }
  tree_ = std::move(rebuilt);
}

void FaultEnv::SyncAll() {
  std::lock_guard lock(mu_);
  for (const Change& c : changes_log_) Land(c, false, 0);
  changes_log_.clear();
  for (const auto& [path, node] : tree_) {
    // The log alone is not enough: writes dropped from it by a failed sync may exist only in
    // `data`.
    if (!node.dir) node.inode->durable = node.inode->data;
  }
}

// Points at the live bytes, which the mutex no longer guards after the return. Edits through it
// are not recorded, so Crash drops them unless SyncAll copied them first.
Bytes* FaultEnv::Contents(const std::string& path) {
  std::lock_guard lock(mu_);
  auto it = tree_.find(path);
  if (it == tree_.end() || it->second.dir) return nullptr;
  return &it->second.inode->data;
}

Result<std::unique_ptr<File>> FaultEnv::Open(const std::string& path, const OpenOptions& opt) {
  std::lock_guard lock(mu_);
  // Counts as a change whenever `create` is set, even if the file turns out to exist.
  if (int e = Check(Op::kOpen, path, opt.create)) return Fail(Op::kOpen, path, e);
  auto it = tree_.find(path);
  if (it != tree_.end()) {
    if (it->second.dir) return Fail(Op::kOpen, path, EISDIR);
    if (opt.create && opt.exclusive) return Fail(Op::kOpen, path, EEXIST);
  } else {
    if (!opt.create) return Fail(Op::kOpen, path, ENOENT);
    auto parent = DirInode(ParentDir(path));
    if (!parent) return Fail(Op::kOpen, path, ENOENT);
    Node node{false, std::make_shared<Inode>()};
    node.inode->mode = opt.mode & 07777;
    it = tree_.emplace(path, node).first;
    Change c;
    c.kind = Change::kEntries;
    c.entries.push_back({parent, NameOf(path), node, false});
    Record(std::move(c));
  }
  auto inode = it->second.inode;
  if (opt.truncate && !inode->data.empty() && !opt.read_only) {
    inode->data.clear();
    Change c;
    c.kind = Change::kTruncate;
    c.inode = inode;
    Record(std::move(c));
  }
  return std::unique_ptr<File>(
      std::make_unique<Handle>(this, path, inode, epoch_, ++next_id_, opt.read_only, opt.direct));
}

Result<FileKind> FaultEnv::Stat(const std::string& path) {
  std::lock_guard lock(mu_);
  if (path == "/") return FileKind::kDir;
  auto it = tree_.find(path);
  if (it == tree_.end()) return FileKind::kMissing;
  return it->second.dir ? FileKind::kDir : FileKind::kFile;
}

Result<FileStat> FaultEnv::Lstat(const std::string& path) {
  std::lock_guard lock(mu_);
  const std::shared_ptr<Inode>* inode = &root_;
  if (path != "/") {
    auto it = tree_.find(path);
    if (it == tree_.end()) return FileStat{};
    inode = &it->second.inode;
  }
  const Inode& in = **inode;
  return FileStat{in.dir ? FileKind::kDir : FileKind::kFile, in.mode, uint32_t(::geteuid()),
                  uint64_t(in.data.size())};
}

Status FaultEnv::MakeDir(const std::string& path, unsigned mode) {
  std::lock_guard lock(mu_);
  if (int e = Check(Op::kMkdir, path)) return Fail(Op::kMkdir, path, e);
  if (path == "/" || tree_.count(path)) return Fail(Op::kMkdir, path, EEXIST);
  auto parent = DirInode(ParentDir(path));
  if (!parent) return Fail(Op::kMkdir, path, ENOENT);
  Node node{true, std::make_shared<Inode>()};
  node.inode->dir = true;
  node.inode->mode = mode & 07777;
  tree_[path] = node;
  Change c;
  c.kind = Change::kEntries;
  c.entries.push_back({parent, NameOf(path), node, false});
  Record(std::move(c));
  return {};
}

// Holds matching syncs that reach the gate from now on. Crash does not lift the hold, so
// ReleaseSyncs is needed even after one.
void FaultEnv::HoldSyncs(std::string_view path_part) {
  std::lock_guard lock(mu_);
  hold_syncs_ = std::string(path_part);
}

void FaultEnv::ReleaseSyncs() {
  {
    std::lock_guard lock(mu_);
    hold_syncs_.reset();
  }
  sync_gate_.notify_all();
}

bool FaultEnv::WaitSyncHeld(int seconds) {
  std::unique_lock lock(mu_);
  return sync_gate_.wait_for(lock, std::chrono::seconds(seconds), [&] { return held_syncs_ > 0; });
}

Status FaultEnv::SyncDir(const std::string& path) {
  std::lock_guard lock(mu_);
  if (int e = Check(Op::kSyncDir, path)) return Fail(Op::kSyncDir, path, e);
  auto dir = DirInode(path);
  if (!dir) return Fail(Op::kSyncDir, path, ENOENT);
  // The durable names become exactly the live direct children, removals included. The files' bytes
  // stay as they were, so an unsynced new file can survive a crash empty.
  dir->durable_entries.clear();
  for (const auto& [p, node] : tree_) {
    if (ParentDir(p) == path) dir->durable_entries[NameOf(p)] = node;
  }
  for (auto it = changes_log_.begin(); it != changes_log_.end();) {
    // A rename between two directories stays in the log until both are synced. Changes of bytes or
    // length start as false here, so they are kept.
    bool all = it->kind == Change::kEntries;
    for (auto& e : it->entries) {
      if (e.dir == dir) e.synced = true;
      all = all && e.synced;
    }
    it = all ? changes_log_.erase(it) : std::next(it);
  }
  return {};
}

Status FaultEnv::Rename(const std::string& from, const std::string& to) {
  std::lock_guard lock(mu_);
  if (int e = Check(Op::kRename, from)) return Fail(Op::kRename, from, e);
  auto it = tree_.find(from);
  if (it == tree_.end()) return Fail(Op::kRename, from, ENOENT);
  auto to_dir = DirInode(ParentDir(to));
  if (!to_dir) return Fail(Op::kRename, from, ENOENT);
  if (auto old = tree_.find(to); old != tree_.end() && (old->second.dir || it->second.dir)) {
    // A directory only moves to a free name (an empty one would be replaced by POSIX; no
    // caller relies on that).
    return Fail(Op::kRename, from, it->second.dir ? EEXIST : EISDIR);
  }
  Node node = it->second;
  if (node.dir) {
    // Its entries move with it: the durable side is by inode, so only the names change.
    if (to.starts_with(from + "/")) return Fail(Op::kRename, from, EINVAL);
    std::vector<std::pair<std::string, Node>> moved;
    // The map is sorted by path, so everything below `from` is one run; the added slash keeps /ab
    // out when /a moves. For /a to /b, /a/x/y becomes /b plus /x/y.
    for (auto d = tree_.lower_bound(from + "/"); d != tree_.end() && d->first.starts_with(from + "/");) {
      moved.emplace_back(to + d->first.substr(from.size()), d->second);
      d = tree_.erase(d);
    }
    for (auto& [p, n] : moved) tree_[p] = n;
  }
  tree_.erase(from);
  tree_[to] = node;
  Change c;
  c.kind = Change::kEntries;
  // Both halves share one change, so unless one of the directories was synced in between, a crash
  // applies both or neither.
  c.entries.push_back({DirInode(ParentDir(from)), NameOf(from), std::nullopt, false});
  c.entries.push_back({to_dir, NameOf(to), node, false});
  Record(std::move(c));
  return {};
}

Status FaultEnv::Remove(const std::string& path) {
  std::lock_guard lock(mu_);
  if (int e = Check(Op::kRemove, path)) return Fail(Op::kRemove, path, e);
  auto it = tree_.find(path);
  if (it == tree_.end()) return Fail(Op::kRemove, path, ENOENT);
  if (it->second.dir) return Fail(Op::kRemove, path, EISDIR);
  // Only the live name goes. Until the directory is synced, a crash can bring the file back.
  tree_.erase(it);
  Change c;
  c.kind = Change::kEntries;
  c.entries.push_back({DirInode(ParentDir(path)), NameOf(path), std::nullopt, false});
  Record(std::move(c));
  return {};
}

Status FaultEnv::RemoveDir(const std::string& path) {
  std::lock_guard lock(mu_);
  if (int e = Check(Op::kRemove, path)) return Fail(Op::kRemove, path, e);
  auto it = tree_.find(path);
  if (it == tree_.end()) return Fail(Op::kRemove, path, ENOENT);
  if (!it->second.dir) return Fail(Op::kRemove, path, ENOTDIR);
  for (const auto& [p, node] : tree_) {
    if (ParentDir(p) == path) return Fail(Op::kRemove, path, ENOTEMPTY);
  }
  tree_.erase(it);
  Change c;
  c.kind = Change::kEntries;
  c.entries.push_back({DirInode(ParentDir(path)), NameOf(path), std::nullopt, false});
  Record(std::move(c));
  return {};
}

Result<std::vector<DirEntry>> FaultEnv::List(const std::string& dir) {
  std::lock_guard lock(mu_);
  if (!DirInode(dir)) return Fail(Op::kOpen, dir, ENOENT);
  std::vector<DirEntry> out;
  for (const auto& [p, node] : tree_) {
    // Direct children only, in name order because the map is sorted.
    if (ParentDir(p) == dir && p != dir) out.push_back({NameOf(p), node.dir});
  }
  return out;
}

// A directory lock of one epoch: a power loss drops it with every handle of that epoch.
class FaultEnv::HeldDir final : public DirLock {
 public:
  HeldDir(FaultEnv* env, std::string dir, uint64_t epoch)
      : env_(env), dir_(std::move(dir)), epoch_(epoch) {}
  ~HeldDir() override {
    std::lock_guard lock(env_->mu_);
    auto it = env_->dir_locks_.find(dir_);
    // A lock taken before a crash must not free the one taken on the same directory since.
    if (it != env_->dir_locks_.end() && it->second == epoch_) env_->dir_locks_.erase(it);
    env_->dir_unlocked_.notify_all();
  }

 private:
  FaultEnv* env_;
  std::string dir_;
  uint64_t epoch_;
};

Result<std::unique_ptr<DirLock>> FaultEnv::LockDir(const std::string& dir) {
  std::unique_lock lock(mu_);
  if (int err = Check(Op::kOpen, dir, false); err != 0) return Fail(Op::kOpen, dir, err);
  if (!DirInode(dir)) return Fail(Op::kOpen, dir, ENOENT);
  // Waits with the mutex released and rereads epoch_ at each wake-up, so a crash frees locks of
  // the older epoch. A thread that already holds this lock would wait on itself.
  dir_unlocked_.wait(lock, [&] {
    auto it = dir_locks_.find(dir);
    return it == dir_locks_.end() || it->second != epoch_;
  });
  dir_locks_[dir] = epoch_;
  return std::unique_ptr<DirLock>(std::make_unique<HeldDir>(this, dir, epoch_));
}

}  // namespace kovra::storage

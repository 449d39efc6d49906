#include "kovra/storage/fault_env.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

namespace kovra::storage {

namespace {

constexpr uint64_t kSector = 512;

struct Pending {
  bool truncate = false;
  uint64_t off = 0;  // the new size for a truncate
  Bytes bytes;
};

void ApplyWrite(Bytes& to, uint64_t off, std::span<const uint8_t> data) {
  if (to.size() < off + data.size()) to.resize(off + data.size());
  std::copy(data.begin(), data.end(), to.begin() + static_cast<ptrdiff_t>(off));
}

void Apply(Bytes& to, const Pending& p) {
  if (p.truncate) {
    to.resize(p.off);
  } else {
    ApplyWrite(to, p.off, p.bytes);
  }
}

std::string NameOf(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

}  // namespace

struct FaultEnv::Inode {
  Bytes data;     // what reads see
  Bytes durable;  // what survives a crash
  std::vector<Pending> pending;
  uint64_t lock_owner = 0;
  uint64_t lock_epoch = 0;
};

class FaultEnv::Handle final : public File {
 public:
  Handle(FaultEnv* env, std::string path, std::shared_ptr<Inode> inode, uint64_t epoch,
         uint64_t id)
      : env_(env), path_(std::move(path)), inode_(std::move(inode)), epoch_(epoch), id_(id) {}
  ~Handle() override {
    std::lock_guard lock(env_->mu_);
    if (inode_->lock_owner == id_) inode_->lock_owner = 0;
  }

  Result<size_t> ReadAt(uint64_t off, std::span<uint8_t> buf) override {
    std::lock_guard lock(env_->mu_);
    if (int e = Dead(Op::kRead)) return PathError("read", path_, e);
    const Bytes& d = inode_->data;
    if (off >= d.size()) return size_t{0};
    const size_t n = std::min<size_t>(buf.size(), d.size() - off);
    std::memcpy(buf.data(), d.data() + off, n);
    return n;
  }

  Status WriteAt(uint64_t off, std::span<const uint8_t> data) override {
    std::lock_guard lock(env_->mu_);
    if (int e = Dead(Op::kWrite)) return PathError("write", path_, e);
    ApplyWrite(inode_->data, off, data);
    inode_->pending.push_back({false, off, Bytes(data.begin(), data.end())});
    return {};
  }

  Status WriteAtV(uint64_t off, std::span<const std::span<const uint8_t>> pieces) override {
    Bytes joined;
    for (auto p : pieces) joined.insert(joined.end(), p.begin(), p.end());
    return WriteAt(off, joined);
  }

  Status Sync() override {
    std::lock_guard lock(env_->mu_);
    if (int e = Dead(Op::kSync)) {
      // Like a real kernel after a failed flush: some of the writes may have reached the disk,
      // the rest are gone for good, though reads still see them.
      std::mt19937_64 rng(inode_->pending.size() * 7919 + off_salt_++);
      for (const Pending& p : inode_->pending) {
        if (rng() % 2) Apply(inode_->durable, p);
      }
      inode_->pending.clear();
      return PathError("sync", path_, e);
    }
    for (const Pending& p : inode_->pending) Apply(inode_->durable, p);
    inode_->pending.clear();
    return {};
  }

  Status Truncate(uint64_t size) override {
    std::lock_guard lock(env_->mu_);
    if (int e = Dead(Op::kTruncate)) return PathError("truncate", path_, e);
    inode_->data.resize(size);
    inode_->pending.push_back({true, size, {}});
    return {};
  }

  Result<uint64_t> Size() override {
    std::lock_guard lock(env_->mu_);
    if (epoch_ != env_->epoch_) return PathError("stat", path_, EIO);
    return static_cast<uint64_t>(inode_->data.size());
  }

  Status Lock() override {
    std::lock_guard lock(env_->mu_);
    if (epoch_ != env_->epoch_) return PathError("lock", path_, EIO);
    if (inode_->lock_owner != 0 && inode_->lock_epoch == env_->epoch_) return ErrLocked;
    inode_->lock_owner = id_;
    inode_->lock_epoch = epoch_;
    return {};
  }

 private:
  // The errno this call fails with: EIO on a handle from before a crash, or an injected fault.
  int Dead(Op op) {
    if (epoch_ != env_->epoch_) return EIO;
    return env_->Check(op, path_);
  }

  FaultEnv* env_;
  std::string path_;
  std::shared_ptr<Inode> inode_;
  uint64_t epoch_;
  uint64_t id_;
  uint64_t off_salt_ = 0;
};

FaultEnv::FaultEnv() = default;
FaultEnv::~FaultEnv() = default;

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

void FaultEnv::DieAfter(int64_t n) {
  std::lock_guard lock(mu_);
  die_after_ = n;
  changes_ = 0;
}

int FaultEnv::Check(Op op, const std::string& path, bool changes) {
  calls_.emplace_back(op, path);
  if (changes && op != Op::kRead && die_after_ >= 0 && changes_++ >= die_after_) return EIO;
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->op != op || path.find(it->part) == std::string::npos) continue;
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
  static constexpr const char* kNames[] = {"open",   "read",   "write", "sync",   "truncate",
                                           "rename", "remove", "mkdir", "sync"};
  return PathError(kNames[static_cast<int>(op)], path, err);
}

void FaultEnv::Crash(Loss loss, uint64_t seed) {
  std::lock_guard lock(mu_);
  std::mt19937_64 rng(seed);
  ++epoch_;
  die_after_ = -1;
  faults_.clear();
  std::map<std::string, Node> rebuilt;
  std::vector<std::string> dirs{"/"};
  while (!dirs.empty()) {
    const std::string dir = dirs.back();
    dirs.pop_back();
    auto it = durable_dirs_.find(dir);
    if (it == durable_dirs_.end()) continue;
    for (const auto& [name, node] : it->second) {
      const std::string path = (dir == "/" ? "/" : dir + "/") + name;
      rebuilt[path] = node;
      if (node.dir) dirs.push_back(path);
    }
  }
  // Directories that did not survive lose their durable listings too.
  for (auto it = durable_dirs_.begin(); it != durable_dirs_.end();) {
    if (it->first != "/" && !rebuilt.count(it->first)) {
      it = durable_dirs_.erase(it);
    } else {
      ++it;
    }
  }
  std::vector<Inode*> seen;
  for (auto& [path, node] : rebuilt) {
    if (node.dir || std::find(seen.begin(), seen.end(), node.inode.get()) != seen.end()) continue;
    seen.push_back(node.inode.get());
    Inode& in = *node.inode;
    for (const Pending& p : in.pending) {
      const int fate = loss == Loss::kDropAll ? 0 : loss == Loss::kKeepAll ? 1 : int(rng() % 3);
      if (fate == 1 || (fate == 2 && p.truncate)) {
        Apply(in.durable, p);
      } else if (fate == 2) {
        // Torn: each sector of the write lands or not, in no particular order.
        for (uint64_t s = 0; s < p.bytes.size(); s += kSector) {
          if (rng() % 2 == 0) continue;
          const uint64_t n = std::min<uint64_t>(kSector, p.bytes.size() - s);
          ApplyWrite(in.durable, p.off + s, std::span<const uint8_t>(p.bytes).subspan(s, n));
        }
      }
    }
    in.pending.clear();
    in.data = in.durable;
    in.lock_owner = 0;
  }
  tree_ = std::move(rebuilt);
}

Bytes* FaultEnv::Contents(const std::string& path) {
  std::lock_guard lock(mu_);
  auto it = tree_.find(path);
  if (it == tree_.end() || it->second.dir) return nullptr;
  return &it->second.inode->data;
}

Result<std::unique_ptr<File>> FaultEnv::Open(const std::string& path, const OpenOptions& opt) {
  std::lock_guard lock(mu_);
  if (int e = Check(Op::kOpen, path, opt.create)) return Fail(Op::kOpen, path, e);
  auto it = tree_.find(path);
  if (it != tree_.end()) {
    if (it->second.dir) return Fail(Op::kOpen, path, EISDIR);
    if (opt.create && opt.exclusive) return Fail(Op::kOpen, path, EEXIST);
  } else {
    if (!opt.create) return Fail(Op::kOpen, path, ENOENT);
    const std::string parent = ParentDir(path);
    if (parent != "/" && (!tree_.count(parent) || !tree_[parent].dir)) {
      return Fail(Op::kOpen, path, ENOENT);
    }
    it = tree_.emplace(path, Node{false, std::make_shared<Inode>()}).first;
  }
  auto inode = it->second.inode;
  if (opt.truncate && !inode->data.empty()) {
    inode->data.clear();
    inode->pending.push_back({true, 0, {}});
  }
  return std::unique_ptr<File>(std::make_unique<Handle>(this, path, inode, epoch_, ++next_id_));
}

Result<FileKind> FaultEnv::Stat(const std::string& path) {
  std::lock_guard lock(mu_);
  if (path == "/") return FileKind::kDir;
  auto it = tree_.find(path);
  if (it == tree_.end()) return FileKind::kMissing;
  return it->second.dir ? FileKind::kDir : FileKind::kFile;
}

Status FaultEnv::MakeDir(const std::string& path, unsigned) {
  std::lock_guard lock(mu_);
  if (int e = Check(Op::kMkdir, path)) return Fail(Op::kMkdir, path, e);
  if (path == "/" || tree_.count(path)) return Fail(Op::kMkdir, path, EEXIST);
  const std::string parent = ParentDir(path);
  if (parent != "/" && (!tree_.count(parent) || !tree_[parent].dir)) {
    return Fail(Op::kMkdir, path, ENOENT);
  }
  tree_[path] = Node{true, nullptr};
  return {};
}

Status FaultEnv::SyncDir(const std::string& path) {
  std::lock_guard lock(mu_);
  if (int e = Check(Op::kSyncDir, path)) return Fail(Op::kSyncDir, path, e);
  if (path != "/" && !tree_.count(path)) return Fail(Op::kSyncDir, path, ENOENT);
  auto& listing = durable_dirs_[path];
  listing.clear();
  for (const auto& [p, node] : tree_) {
    if (ParentDir(p) == path) listing[NameOf(p)] = node;
  }
  return {};
}

Status FaultEnv::Rename(const std::string& from, const std::string& to) {
  std::lock_guard lock(mu_);
  if (int e = Check(Op::kRename, from)) return Fail(Op::kRename, from, e);
  auto it = tree_.find(from);
  if (it == tree_.end()) return Fail(Op::kRename, from, ENOENT);
  if (it->second.dir) return Fail(Op::kRename, from, EISDIR);
  Node node = it->second;
  tree_.erase(it);
  tree_[to] = node;
  return {};
}

Status FaultEnv::Remove(const std::string& path) {
  std::lock_guard lock(mu_);
  if (int e = Check(Op::kRemove, path)) return Fail(Op::kRemove, path, e);
  auto it = tree_.find(path);
  if (it == tree_.end()) return Fail(Op::kRemove, path, ENOENT);
  if (it->second.dir) return Fail(Op::kRemove, path, EISDIR);
  tree_.erase(it);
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
  return {};
}

Result<std::vector<DirEntry>> FaultEnv::List(const std::string& dir) {
  std::lock_guard lock(mu_);
  if (dir != "/" && (!tree_.count(dir) || !tree_[dir].dir)) {
    return Fail(Op::kOpen, dir, ENOENT);
  }
  std::vector<DirEntry> out;
  for (const auto& [p, node] : tree_) {
    if (ParentDir(p) == dir && p != dir) out.push_back({NameOf(p), node.dir});
  }
  return out;
}

}  // namespace kovra::storage

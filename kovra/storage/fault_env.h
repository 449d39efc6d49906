#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/storage/env.h"

namespace kovra::storage {

// An in-memory file system for power-loss tests. It keeps only what a file sync (for data) or
// a directory sync (for the entries created, renamed or removed in that directory) made
// durable; at a crash every change not yet synced is lost, kept, reordered or torn (per
// 512-byte sector) as the chosen loss says. It also fails chosen calls with an errno such as
// EIO or ENOSPC. A write-back lands nothing: it only fails, as a dead disk or an injected
// fault says. A file opened `direct` refuses a read or write that is not aligned, as the
// kernel does; its writes are lost or torn like any other until a sync. Paths are absolute;
// "/" always exists and is always durable.
class FaultEnv final : public Env {
 public:
  enum class Op {
    kOpen,
    kRead,
    kWrite,
    kSync,
    kTruncate,
    kRename,
    kRemove,
    kMkdir,
    kSyncDir,
    kWriteBack,
    kAllocate
  };
  // What a crash does to the changes that were not synced, in the order they were made.
  enum class Loss {
    kRandom,   // each one lands or not, in any order; a write that lands may be torn
    kDropAll,  // none lands
    kKeepAll,  // every one lands (a process killed while the machine stays up)
    kPrefix,   // they land in order up to a random point; the write there lands in part, in order
  };

  FaultEnv();
  ~FaultEnv() override;

  // The call of `op` on a path containing `path_part` after `skip` such calls fails with `err`.
  void FailAfter(Op op, int skip, int err, std::string_view path_part = "");
  void ClearFaults();
  // Power fails at the `n`th changing call from now: it and every later one fail with EIO.
  void DieAfter(int64_t n);
  // Changing calls since the last DieAfter (or since the start).
  int64_t Changes() const;
  // Calls of `op` so far on paths containing `path_part`.
  uint64_t Count(Op op, std::string_view path_part = "") const;
  void ResetCounts();

  // From now on a file sync on a path containing `path_part` waits, before it does anything,
  // until ReleaseSyncs; other calls go on meanwhile. For tests of what runs beside a flush.
  void HoldSyncs(std::string_view path_part);
  void ReleaseSyncs();
  // Waits until a held sync is waiting; false when none came within `seconds`.
  bool WaitSyncHeld(int seconds = 60);
  // Every file sync first sleeps this long, beside the other calls: a disk slow enough for
  // concurrent commits to meet at a flush.
  void SlowSyncs(std::chrono::microseconds d) { slow_sync_us_ = d.count(); }

  // Power loss: every handle opened before dies (its calls fail with EIO, its lock is gone),
  // and the changes not synced are handled as `loss` says.
  void Crash(Loss loss, uint64_t seed = 0);

  // Direct access to the current bytes of a file, for tests that damage files. A crash puts
  // back the durable bytes, undoing such damage, unless SyncAll made it durable first.
  Bytes* Contents(const std::string& path);
  // Everything as it is now survives any later crash (every change, and bytes changed through
  // Contents): the disk itself holds the damage.
  void SyncAll();

  Result<std::unique_ptr<File>> Open(const std::string& path, const OpenOptions& opt) override;
  Result<FileKind> Stat(const std::string& path) override;
  Result<FileStat> Lstat(const std::string& path) override;
  Status MakeDir(const std::string& path, unsigned mode) override;
  Status SyncDir(const std::string& path) override;
  Status Rename(const std::string& from, const std::string& to) override;
  Status Remove(const std::string& path) override;
  Status RemoveDir(const std::string& path) override;
  Result<std::vector<DirEntry>> List(const std::string& dir) override;
  // Held until dropped or until power fails; a second taker waits, as on a real disk.
  Result<std::unique_ptr<DirLock>> LockDir(const std::string& dir) override;

  struct Inode;
  struct Node {
    bool dir = false;
    std::shared_ptr<Inode> inode;
  };

 private:
  class Handle;
  friend class Handle;
  class HeldDir;
  friend class HeldDir;
  struct Fault {
    Op op;
    int skip;
    int err;
    std::string part;
  };
  // A change not yet synced: a write or truncate of a file, or an entry linked or unlinked in
  // a directory. A rename is one link and one unlink that land together.
  struct Change {
    enum Kind { kWrite, kTruncate, kGrow, kEntries } kind = kWrite;
    std::shared_ptr<Inode> inode;  // the file written, or nothing for entries
    uint64_t off = 0;              // the new size for a truncate, the least size for a growth
    Bytes bytes;
    struct Entry {
      std::shared_ptr<Inode> dir;
      std::string name;
      std::optional<Node> node;  // linked; nothing = unlinked
      bool synced = false;       // its directory was synced since
    };
    std::vector<Entry> entries;
  };

  // Counts the call and returns the errno of a fault that fires on it, else 0.
  int Check(Op op, const std::string& path, bool changes = true);
  Error Fail(Op op, const std::string& path, int err);
  // The directory inode of `path`, or nothing.
  std::shared_ptr<Inode> DirInode(const std::string& path);
  void Record(Change c) { changes_log_.push_back(std::move(c)); }
  // Makes `c` durable; a torn write lands some of its sectors (a prefix of them when
  // `in_order`), chosen by `tear_bits`.
  static void Land(const Change& c, bool torn, uint64_t tear_bits, bool in_order = false);

  mutable std::mutex mu_;
  uint64_t epoch_ = 1;
  uint64_t next_id_ = 0;
  std::shared_ptr<Inode> root_;
  std::map<std::string, Node> tree_;  // every path but "/"
  std::vector<Change> changes_log_;   // not yet synced, oldest first
  std::vector<Fault> faults_;
  int64_t die_after_ = -1;
  int64_t changes_ = 0;
  bool power_off_ = false;  // DieAfter fired: nothing lands any more until the crash decides
  std::vector<std::pair<Op, std::string>> calls_;
  std::optional<std::string> hold_syncs_;  // HoldSyncs
  int held_syncs_ = 0;
  std::condition_variable sync_gate_;
  std::map<std::string, uint64_t> dir_locks_;  // LockDir: the epoch each lock was taken in
  std::condition_variable dir_unlocked_;
  std::atomic<int64_t> slow_sync_us_ = 0;
};

}  // namespace kovra::storage

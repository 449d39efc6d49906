#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/storage/env.h"

namespace kovra::storage {

// An in-memory file system for power-loss tests: it keeps only what was made durable by a
// file or directory sync, loses, keeps or tears (per 512-byte sector) what was not, and fails
// chosen calls with an errno such as EIO or ENOSPC. Paths are absolute; "/" always exists.
class FaultEnv final : public Env {
 public:
  enum class Op { kOpen, kRead, kWrite, kSync, kTruncate, kRename, kRemove, kMkdir, kSyncDir };
  // What a crash does to each write that was not synced.
  enum class Loss { kRandom, kDropAll, kKeepAll };

  FaultEnv();
  ~FaultEnv() override;

  // The call of `op` on a path containing `path_part` after `skip` such calls fails with `err`.
  void FailAfter(Op op, int skip, int err, std::string_view path_part = "");
  void ClearFaults();
  // Power fails at the `n`th changing call from now: it and every later one fail with EIO.
  void DieAfter(int64_t n);
  // Calls of `op` so far on paths containing `path_part`.
  uint64_t Count(Op op, std::string_view path_part = "") const;
  void ResetCounts();

  // Power loss: every handle opened before dies (its calls fail with EIO, its lock is gone);
  // directory entries not synced are lost and unsynced writes handled as `loss` says.
  void Crash(Loss loss, uint64_t seed = 0);

  // Direct access to the current bytes of a file, for tests that damage files.
  Bytes* Contents(const std::string& path);

  Result<std::unique_ptr<File>> Open(const std::string& path, const OpenOptions& opt) override;
  Result<FileKind> Stat(const std::string& path) override;
  Status MakeDir(const std::string& path, unsigned mode) override;
  Status SyncDir(const std::string& path) override;
  Status Rename(const std::string& from, const std::string& to) override;
  Status Remove(const std::string& path) override;
  Status RemoveDir(const std::string& path) override;
  Result<std::vector<DirEntry>> List(const std::string& dir) override;

  struct Inode;
  struct Node {
    bool dir = false;
    std::shared_ptr<Inode> inode;
  };

 private:
  class Handle;
  friend class Handle;
  struct Fault {
    Op op;
    int skip;
    int err;
    std::string part;
  };

  // Counts the call and returns the errno of a fault that fires on it, else 0.
  int Check(Op op, const std::string& path, bool changes = true);
  Error Fail(Op op, const std::string& path, int err);

  mutable std::mutex mu_;
  uint64_t epoch_ = 1;
  uint64_t next_id_ = 0;
  std::map<std::string, Node> tree_;
  std::map<std::string, std::map<std::string, Node>> durable_dirs_;
  std::vector<Fault> faults_;
  int64_t die_after_ = -1;
  int64_t changes_ = 0;
  std::vector<std::pair<Op, std::string>> calls_;
};

}  // namespace kovra::storage

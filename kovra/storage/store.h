#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kovra/storage/cache.h"
#include "kovra/storage/cipher.h"
#include "kovra/storage/env.h"
#include "kovra/storage/info.h"
#include "kovra/storage/state.h"
#include "kovra/storage/wal.h"

namespace kovra::storage {

class Tx;

// 0 = open or create, 1 = create (the directory must not exist), 2 = open (it must exist).
enum OpenMode : int { kOpenOrCreate = 0, kCreate = 1, kOpenExisting = 2 };

// What OpenStore takes besides the directory.
struct StoreOptions {
  uint32_t PageSize = 0;  // 0 = 4096
  int Mode = kOpenOrCreate;
  int64_t CacheSize = 0;         // pages; 0 = 4096; below 0 = no cache
  uint64_t CheckpointBytes = 0;  // 0 = 8 MiB
  std::optional<Info> NewInfo;   // key fields and id of a new container
  Bytes Key;                     // the data key of an encrypted container
  Env* FileSystem = nullptr;     // nullptr = the operating system's
  // Opens a damaged container with what can be kept (the commits before damage in the log, or
  // the data files as the last checkpoint left them), setting a damaged log aside first.
  bool Recover = false;
  // Compares every page read from a data file with the version its last checkpoint wrote.
  bool CheckVersions = true;
};

struct StoreStats {
  uint64_t Files = 0;
  uint64_t WALBytes = 0;
  uint64_t WALPages = 0;
  uint64_t CachePages = 0;
  uint64_t CacheHits = 0;
  uint64_t CacheMiss = 0;
  uint32_t PageSize = 0;
};

// An open container: its lock, information file, log, page cache and data files.
class Store {
 public:
  static Result<std::unique_ptr<Store>> Open(const std::string& dir, StoreOptions opt);
  // Closes the store if Close was not called (its checkpoint's outcome is lost).
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  Result<std::unique_ptr<Tx>> Begin(bool write);

  Info GetInfo() const;
  Status SetKeyInfo(const Info& in);
  // Known data files beginning with `prefix`, sorted by bytes.
  std::vector<std::string> Files(std::string_view prefix) const;
  Status Checkpoint();
  StoreStats Stats() const;
  // Pages the page cache holds today before evicting (it adapts to the reads), without a lock.
  size_t CacheCapacity() const { return cache_->capacity_now(); }
  size_t PageSize() const { return logical_; }
  uint32_t PhysicalPageSize() const { return physical_; }
  const std::string& Dir() const { return dir_; }
  Env& FileSystem() const { return *env_; }
  // What recovery did at open (Recover), one line per step; empty when nothing was damaged.
  const std::vector<std::string>& Recovered() const { return recovered_; }
  Status Close();
  Status RemoveFiles(const std::vector<std::string>& paths);

  // A valid data-file path: clean, relative, slash-separated, ending in ".db".
  static Status ValidPath(std::string_view path);

 private:
  friend class Tx;
  friend class FileView;
  Store() = default;

  // A small number naming a data-file path in the cache, the same for the store's life; the
  // caller holds mu_.
  uint32_t FileNumber(std::string_view path);
  // The committed page (logical, or physical for page 0) of `path`, numbered `file`; the caller
  // holds mu_.
  Result<PageCache::Buffer> ReadCommitted(uint32_t file, const std::string& path, PageID n);
  Result<File*> Handle(const std::string& path, bool create);
  // `committed`: the transaction just published, whose pages need not be read back from the log.
  Status CheckpointLocked(const Tx* committed = nullptr);
  // Waits until no commit is between its Sync and its Publish (lock holds mu_).
  void WaitCommit(std::unique_lock<std::mutex>& lock) {
    commit_done_.wait(lock, [&] { return !committing_; });
  }
  Status Poison(const Error& cause);
  void Release();
  // Checks the log and the data files against the recorded state at open, recovering what
  // opt.Recover allows; `disk` is every file under the directory.
  Status OpenLog(const StoreOptions& opt, const std::optional<ContainerState>& state,
                 const std::set<std::string>& disk);
  // Records, before the first commit of a log generation, that the log holds commits.
  Status MarkLog(uint64_t tx);
  Status SaveState(ContainerState next);
  // The version tags of a data file's pages as its last checkpoint wrote them.
  std::vector<uint32_t>& Versions(uint32_t file, const std::string& path);
  Status WriteVersions(const std::string& path, uint32_t file,
                       const std::vector<std::pair<PageID, uint32_t>>& tags,
                       std::vector<File*>& written);
  Error Damage(const Error& err) const { return WithAdvice(err, dir_); }
  std::string dir_;
  Env* env_ = nullptr;
  uint32_t physical_ = 0;
  size_t logical_ = 0;
  Info info_;
  std::optional<PageCipher> cipher_;
  mutable std::mutex mu_;
  std::unique_ptr<File> lock_file_;
  std::map<std::string, std::unique_ptr<File>> handles_;
  std::set<std::string> known_;
  std::map<std::string, uint32_t, std::less<>> file_numbers_;
  std::set<std::string> unsynced_dirs_;  // directories with entries not yet made durable
  std::unique_ptr<Wal> wal_;
  std::unique_ptr<PageCache> cache_;
  uint64_t tx_counter_ = 0;
  bool writer_ = false;
  // A commit is writing its frames outside mu_: the log, the record and the files stay as they
  // are until it publishes, so Close, RemoveFiles and SetKeyInfo wait for commit_done_.
  bool committing_ = false;
  std::condition_variable commit_done_;
  bool closed_ = false;
  Error poisoned_;  // set by a failed write or flush; writes are refused until reopen
  uint64_t checkpoint_bytes_ = 0;
  ContainerState state_;
  bool check_versions_ = true;
  struct VersionFile {
    bool loaded = false;
    std::vector<uint32_t> tags;  // by page; 0 = unknown
  };
  std::vector<VersionFile> versions_;  // by file number
  std::map<std::string, std::unique_ptr<File>> version_handles_;
  std::vector<std::string> recovered_;
};

// The version tag of a page's physical image: what changes whenever the page is written anew
// (the header's checksum for page 0, the nonce of a sealed page, else the page checksum).
uint32_t VersionTag(PageID n, std::span<const uint8_t> image, bool sealed);

inline Result<std::unique_ptr<Store>> OpenStore(const std::string& dir, StoreOptions opt) {
  return Store::Open(dir, std::move(opt));
}

}  // namespace kovra::storage

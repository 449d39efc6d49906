#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "kovra/storage/cache.h"
#include "kovra/storage/cipher.h"
#include "kovra/storage/env.h"
#include "kovra/storage/info.h"
#include "kovra/storage/state.h"
#include "kovra/storage/wal.h"

namespace kovra::storage {

class Tx;
struct StagedCommit;
struct CommitBatch;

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
  // Passes of a fold with writers going on before flushes wait for its last step; 0 = 4.
  int FoldPasses = 0;
  // Runs, outside the store's lock, on a committing thread whose commit has waited kLongWait
  // for another's flush, before it waits on.
  std::function<void()> OnLongWait;
  // Runs, outside the store's lock, on a committing thread just before it waits for the log
  // flush that makes its commit durable (its own or another's): a program whose threads serve
  // others may hand their other work on meanwhile.
  std::function<void()> OnFlushWait;
};

// How long a call waits before its long-wait hook runs: past a healthy disk's flush, so that
// only stalls pay for it. A commit may wait for the flush under way and then its own, and a
// virtual machine's disk flushes in 2-3 ms: at 2 ms, every commit behind another paid.
inline constexpr std::chrono::milliseconds kLongWait{20};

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

  // A write transaction waits first only when the log has grown to twice its checkpoint size
  // while a fold of it runs (past where the fold began by a checkpoint size, when it began on
  // a longer log: one held through a backup), so that writers never outrun the folding for good.
  Result<std::unique_ptr<Tx>> Begin(bool write);

  // Runs around every publish of staged commits, so that the caller's readers (the database:
  // under its exclusive lock) never see a commit half published; `publish` takes mu_. Set it
  // before the first commit; none is a plain call.
  using PublishGate = std::function<void(const std::function<void()>& publish)>;
  void SetPublishGate(PublishGate gate) { gate_ = std::move(gate); }
  // Returns once every staged commit is published or failed, flushing the log itself when no
  // committer does. The caller must not hold what the gate takes, nor stage meanwhile.
  void Settle();
  // Commits staged and not yet taken into a flush (for tests).
  size_t Queued() const {
    std::lock_guard lock(mu_);
    return queued_.size();
  }
  // Bytes of page images that those commits hold (for tests).
  size_t QueuedImageBytes() const;

  Info GetInfo() const;
  Status SetKeyInfo(const Info& in);
  // Known data files beginning with `prefix`, sorted by bytes.
  std::vector<std::string> Files(std::string_view prefix) const;
  // Settles first, waits for a fold that runs, then folds the log into the data files.
  Status Checkpoint();
  // Keeps the data files as a checkpoint left them while it lives: no fold writes them, so a
  // copy of them is one consistent state, while commits go on into the log (which grows
  // meanwhile; the fold that was due runs when the last hold ends). Checkpoint and Close wait
  // for it. Removing files (a dropped schema) still goes on: open them before they matter.
  class FoldHold {
   public:
    explicit FoldHold(Store* s) : s_(s) {}
    ~FoldHold();
    FoldHold(const FoldHold&) = delete;
    FoldHold& operator=(const FoldHold&) = delete;

   private:
    Store* s_;
  };
  // Checkpoint, then a hold taken before any later commit can be folded, and `at_hold` run
  // under the store's lock before any later commit publishes: the data files then hold exactly
  // the commits published when the fold ended, every commit acknowledged before the call among
  // them, while writers go on (only the fold's last step holds their flushes, as any fold's).
  // `at_hold` opens what it copies (no file can be removed meanwhile); it must not call what
  // takes the store's lock. Its error is returned, with no hold.
  Result<std::unique_ptr<FoldHold>> CheckpointAndHold(const std::function<Status()>& at_hold = {});
  // Returns once no fold of the log runs nor is asked for (for tests and benchmarks).
  void WaitFold();
  StoreStats Stats() const;
  // Pages the page cache holds today before evicting (it adapts to the reads), without a lock.
  size_t CacheCapacity() const { return cache_->capacity_now(); }
  size_t PageSize() const { return logical_; }
  uint32_t PhysicalPageSize() const { return physical_; }
  const std::string& Dir() const { return dir_; }
  Env& FileSystem() const { return *env_; }
  // What recovery did at open (Recover), one line per step; empty when nothing was damaged.
  const std::vector<std::string>& Recovered() const { return recovered_; }
  // The data files that recovery found lost (their rows are gone; what refers to them must be
  // rebuilt from the rows left).
  const std::vector<std::string>& Lost() const { return lost_; }
  // Settles first, stops the store's folding thread and folds what the log holds.
  Status Close();
  // No staged commit may touch the files (the database removes them in a commit's publish).
  // Waits while a fold writes the data files.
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
  // The committed page (logical, or physical for page 0) of `path`, numbered `file`; with
  // `staged`, a page of a staged commit wins (what a writer builds on). The caller holds mu_.
  Result<PageCache::Buffer> ReadCommitted(uint32_t file, const std::string& path, PageID n,
                                          bool staged = false);
  Result<File*> Handle(const std::string& path, bool create);
  Result<File*> VersionHandle(const std::string& path);

  // Folding the log into the data files (a checkpoint), one fold at a time (folding_). Its
  // page writes and flushes run outside mu_ and outside the gate: readers go on with the log
  // index, the cache and the data files meanwhile, since the fold writes only pages that the
  // index sends to the log. Writers go on committing to the log while the bulk is folded and
  // again while what they appended meanwhile is; then no flush begins (hold_flush_) while the
  // fold writes the few pages published since its last pass, if any, and the new log header,
  // so the log is emptied only once everything in it is in the data files. The record of the
  // new log is written with flushes going on (record_io_); the first commit's record waits.
  // The fold runs on the store's own thread once a publish finds the log past its checkpoint
  // size, or in Checkpoint and Close.
  struct FoldPage {
    PageKey key;
    uint32_t file = 0;
    uint64_t off = 0;  // in the log
    PageRef image;     // the page's bytes when the cache or the last batch holds them
  };
  struct FoldRun {
    std::vector<FoldPage> pages;  // sorted by path and page
    std::vector<uint32_t> tags;   // the version tag of each page written
    File* data = nullptr;         // the file being written and its version file
    File* sum = nullptr;
    std::set<std::string> dirs;  // directories whose new entries the run makes durable
    uint64_t end = 0;            // the log's published end at the snapshot
    bool poison = false;         // a flush failed
  };
  // Under mu_ on entry and exit; releases it for the I/O.
  Status Fold(std::unique_lock<std::mutex>& lock);
  // Under mu_: the published pages logged at or after `from`.
  Status SnapFold(uint64_t from, FoldRun& run);
  // Takes mu_ for a moment: the handles of `path` (made when missing) into the run.
  Status OpenFold(const std::string& path, FoldRun& run);
  // Outside mu_: writes and flushes a run's pages, versions and directories.
  Status WriteFold(FoldRun& run);
  // Under mu_: the version tags that the runs wrote become what reads check.
  void ApplyFold(const std::vector<FoldRun>& runs);
  void WantFold();
  void RunFolder();

  // Group commit. A writer stages its commit in memory holding the writer slot, then gives the
  // slot up; the next writer builds over the staged pages. One committer at a time takes every
  // staged commit and writes them to the log as one transaction with one write and one flush
  // (LeadFlush), so that, as with single commits, only the last append is ever unflushed; the
  // commits are then published in order inside the gate (PublishDurable) and only then
  // acknowledged. A failed write or flush fails its commits and every one staged after them
  // (FailStaged). All under mu_.
  void LeadFlush(std::unique_lock<std::mutex>& lock);
  // `lead_next`: the newest queued commit, woken to lead the next flush once mu_ is let go.
  void PublishDurable(std::unique_lock<std::mutex>& lock,
                      std::shared_ptr<StagedCommit> lead_next = nullptr);
  void PublishBatch(const std::shared_ptr<CommitBatch>& b);
  void FailStaged(std::unique_lock<std::mutex>& lock, const Error& err);
  // Waits for (or does) what `c` needs next; returns when it is published or failed.
  void Drive(std::unique_lock<std::mutex>& lock, StagedCommit& c);
  // Wakes a committer to lead the next flush: one ended.
  void WakeQueued();
  void SettleLocked(std::unique_lock<std::mutex>& lock);
  // Takes the pages and files of a commit just staged into what writers read, or out of it.
  void AddStaged(std::shared_ptr<StagedCommit> c);
  void DropStaged(const StagedCommit& c);
  // Drops the image of `page` that commit `seq` holds while it is queued: a newer commit wrote
  // the page again, and only the newest image of a page is ever logged, read or cached.
  void ReleaseReplaced(uint64_t seq, uint32_t file, PageID page);
  Status Poison(const Error& cause);
  void Release();
  // Checks the log and the data files against the recorded state at open, recovering what
  // opt.Recover allows; `disk` is every file under the directory.
  Status OpenLog(const StoreOptions& opt, const std::optional<ContainerState>& state,
                 bool restate, const std::set<std::string>& disk);
  // Checks the .sum files against the record (when `trusted`: the last fold's checksums hold),
  // or takes them as they are; a damaged one is refused, or with recovery written anew.
  Status CheckSums(const StoreOptions& opt, ContainerState& next, bool trusted,
                   const std::set<std::string>& disk,
                   const std::function<Status(const Error&)>& refuse);
  // Writes `path`.sum from the pages of the data file as it is; returns its checksum.
  Result<uint32_t> RebuildSum(const std::string& path);
  // The record that says, before the first commit of a log generation, that the log holds
  // commits from `tx` on.
  ContainerState Marked(uint64_t tx) const;
  Status SaveState(ContainerState next);
  // Waits until neither a fold nor a log flush writes the record or the data files outside mu_.
  void WaitRecordFree(std::unique_lock<std::mutex>& lock);
  // The version tags of a data file's pages as its last checkpoint wrote them.
  std::vector<uint32_t>& Versions(uint32_t file, const std::string& path);
  Error Damage(const Error& err) const { return WithAdvice(err, dir_); }
  std::string dir_;
  Env* env_ = nullptr;
  uint32_t physical_ = 0;
  size_t logical_ = 0;
  Info info_;
  std::optional<PageCipher> cipher_;
  // Lock order: the gate's lock (the database's), then mu_. mu_ is never held while the gate
  // or a commit's on_publish runs, nor during the log flush that commits share.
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
  // Staged commits not yet in the log, in order; the batch being flushed; flushed batches not
  // yet published. The pages and created files of all of them, newest first, are what a writer
  // reads over the published state.
  std::deque<std::shared_ptr<StagedCommit>> queued_;
  std::deque<std::shared_ptr<CommitBatch>> durable_;
  uint64_t stage_seq_ = 0;  // numbers the staged commits
  struct StagedPage {
    uint64_t seq;
    PageRef page;
  };
  struct FilePageHash {
    size_t operator()(const std::pair<uint32_t, PageID>& k) const {
      return size_t(k.second * 0x9E3779B97F4A7C15ull ^ uint64_t(k.first) << 32);
    }
  };
  std::unordered_map<std::pair<uint32_t, PageID>, StagedPage, FilePageHash> staged_pages_;
  std::map<std::string, uint64_t, std::less<>> staged_files_;  // created, by the last creator
  uint64_t durable_end_ = 0;  // log end that the last good flush covered
  bool syncing_ = false;      // a committer writes and flushes a batch outside mu_
  bool publishing_ = false;   // a committer publishes durable batches through the gate
  bool hold_flush_ = false;   // a fold's last step: no flush begins
  // Any of the above changed (for Settle and FailStaged; a committer waits on its commit's cv).
  std::condition_variable commit_cv_;
  PublishGate gate_;
  bool closed_ = false;
  Error poisoned_;  // set by a failed write or flush; writes are refused until reopen
  uint64_t checkpoint_bytes_ = 0;
  int fold_passes_ = 4;
  std::function<void()> on_long_wait_;
  std::function<void()> on_flush_wait_;
  ContainerState state_;
  bool check_versions_ = true;
  struct VersionFile {
    bool loaded = false;
    std::vector<uint32_t> tags;  // by page; 0 = unknown
  };
  std::vector<VersionFile> versions_;  // by file number
  std::map<std::string, std::unique_ptr<File>> version_handles_;
  std::vector<std::string> recovered_;
  std::vector<std::string> lost_;
  bool fold_at_open_ = false;
  // The fold (see Fold). fold_cv_ wakes those who wait for a fold or its I/O to end.
  bool folding_ = false;
  uint64_t fold_start_bytes_ = 0;  // the log's size when the fold that runs began
  bool fold_io_ = false;      // the fold works outside mu_ with data files, versions or state
  bool record_io_ = false;    // the fold writes the record of the log it reset, flushes going on
  bool fold_wanted_ = false;  // a publish found the log past its checkpoint size
  int fold_holds_ = 0;        // live FoldHolds: no fold may begin
  bool fold_deferred_ = false;  // a fold was wanted while held
  bool folder_stop_ = false;
  bool folder_running_ = false;              // folder_ has not ended yet
  std::set<std::string> fold_dropped_;       // files removed while the fold runs
  std::shared_ptr<CommitBatch> last_batch_;  // the newest batch published, whose pages the
                                             // fold need not read back from the log
  std::condition_variable fold_cv_;
  std::jthread folder_;
};

// The version tag of a page's physical image: what changes whenever the page is written anew
// (the header's checksum for page 0, the nonce of a sealed page, else the page checksum).
uint32_t VersionTag(PageID n, std::span<const uint8_t> image, bool sealed);

inline Result<std::unique_ptr<Store>> OpenStore(const std::string& dir, StoreOptions opt) {
  return Store::Open(dir, std::move(opt));
}

}  // namespace kovra::storage

#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "kovra/storage/pages.h"
#include "kovra/storage/store.h"

namespace kovra::storage {

class Tx;

// What a transaction knows of one file it opened: its own header copy, the header as committed
// when it was opened (none for a file it creates) and the file's number in the store's cache.
struct TxFile {
  Header header;
  std::optional<Header> committed;
  uint32_t number = 0;
};

// One data file seen through a transaction; cheap to copy, valid while its transaction lives.
class FileView final : public Pages {
 public:
  Result<PageID> Allocate(PageType t) override;
  Status Free(PageID id) override;
  uint64_t PageCount() const override { return header_->PageCount; }
  size_t PageSize() const override;
  Result<Bytes> ReadPage(PageID id) override;
  // Shares the cache's committed page, or this transaction's own page: no copy.
  Result<PageRef> ViewPage(PageID id) override;
  Status WritePage(PageID id, std::span<const uint8_t> page) override;
  // Keeps the buffer as this transaction's copy of the page.
  Status StorePage(PageID id, Bytes page) override;
  // This transaction's copy of the page, made when it has none or when a view still holds it.
  Result<Bytes*> MutablePage(PageID id) override;

  const std::string& Path() const { return *path_; }
  PageID Root() const { return header_->CatalogRoot; }
  Status SetRoot(PageID id);
  uint64_t FreePages() const { return header_->FreeCount; }
  PageID FreeHead() const { return header_->FreelistHead; }

 private:
  friend class Tx;
  FileView(Tx* tx, const std::string* path, TxFile* file)
      : tx_(tx), path_(path), header_(&file->header), number_(file->number) {}
  Status CheckPage(PageID id) const;
  Status CheckChange() const;
  Status CheckWrite(PageID id, std::span<const uint8_t> page) const;
  Result<PageRef> View(PageID id);
  void Dirty(PageID id, Bytes page);

  Tx* tx_;
  const std::string* path_;  // the key of the transaction's header copy, which outlives views
  Header* header_;
  uint32_t number_;
};

// A read-only transaction, or the store's one write transaction: its changes stay in memory
// until Commit appends them to the log as one write and one flush.
class Tx {
 public:
  ~Tx() { Rollback(); }
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  bool Writable() const { return write_; }
  // Stage succeeded and Wait has not run yet.
  bool Staged() const { return staged_ != nullptr; }
  Store& GetStore() const { return *store_; }
  bool Exists(const std::string& path);
  // A view of `path`; with `create`, a write transaction makes a new empty file.
  Result<FileView> File(const std::string& path, bool create);
  std::vector<std::string> Files(std::string_view prefix);
  // Stage then Wait.
  Status Commit();
  // The commit's first half, in the writer slot: queues the commit's pages for the log and
  // gives the slot up, so that the next writer may begin over these pages while readers go on
  // with the last published state. Refused on a closed store or one a failed write or flush
  // left (until reopen). After success the transaction is done; Wait (or the destructor) must
  // follow.
  Status Stage();
  // The commit's second half: returns once a log flush covers it and it is published (this
  // thread may write every commit queued so far as one log transaction and flush it), or with
  // the error of the write or flush that failed it or a commit before it. Without a staged
  // commit: ok at once.
  Status Wait();
  // Runs when this commit is published, inside the store's gate, before Wait returns.
  void OnPublish(std::function<void()> f) { on_publish_ = std::move(f); }
  // Rolls back; after a successful Stage, waits instead (the commit is in the log).
  void Rollback();

 private:
  friend class Store;
  friend class FileView;
  friend struct StagedCommit;
  Tx(Store* store, bool write) : store_(store), write_(write) {}
  void Finish();

  struct DirtyKey {
    uint32_t file;
    PageID page;
    bool operator==(const DirtyKey&) const = default;
  };
  struct DirtyKeyHash {
    size_t operator()(const DirtyKey& k) const {
      return size_t(k.page * 0x9E3779B97F4A7C15ull ^ uint64_t(k.file) << 32);
    }
  };
  // A written page in first-write order. Its buffer is never changed in place (a later write
  // replaces it), so views handed out earlier keep the bytes they saw.
  struct Written {
    PageKey key;
    uint32_t file;
    std::shared_ptr<Bytes> page;
  };
  void Dirty(const std::string& path, uint32_t file, PageID id, Bytes page);

  Store* store_;
  bool write_;
  std::vector<Written> order_;
  std::unordered_map<DirtyKey, size_t, DirtyKeyHash> dirty_;  // place in order_
  std::map<std::string, TxFile> headers_;
  std::set<std::string> created_;
  std::shared_ptr<StagedCommit> staged_;  // between Stage and Wait
  std::function<void()> on_publish_;
  bool done_ = false;
};

// A commit between Stage and its publish: what the store writes and publishes, and what writers
// read over the published state meanwhile. Its fields are the store's, under its mutex.
struct StagedCommit {
  uint64_t seq = 0;
  std::vector<Tx::Written> pages;  // first-write order; never moved while the commit lives
  std::unordered_map<Tx::DirtyKey, size_t, Tx::DirtyKeyHash> dirty;  // place in pages
  std::vector<Bytes> sealed;  // the encrypted images, by place in pages
  std::vector<std::string> created;
  std::function<void()> on_publish;
  bool batched = false;  // taken into a batch being flushed or flushed
  bool done = false;     // published or failed
  Status result;
  // Its waiters: woken when it is done, and when a flush ends while it is the newest queued.
  std::condition_variable cv;
  // The commit's entry for the page, or null. While the commit is queued, a newer queued
  // commit that writes the page again takes the entry's image (and sealed copy) away.
  const Tx::Written* Find(uint32_t file, PageID id) const;
};

// Staged commits written to the log as one transaction with one write and one flush: the newest
// image of each page they wrote, so that they come back after a crash all or none.
struct CommitBatch {
  std::vector<std::shared_ptr<StagedCommit>> commits;  // in staging order
  std::vector<const PageKey*> keys;                    // the images written, in order
  Wal::Pending at;
  // The page as the newest commit of the batch that wrote it did (that one keeps its image),
  // or null.
  PageRef Page(uint32_t file, PageID id) const;
};

}  // namespace kovra::storage

#pragma once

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
  // Sync succeeded and Publish has not run yet.
  bool Synced() const { return synced_.has_value(); }
  Store& GetStore() const { return *store_; }
  bool Exists(const std::string& path);
  // A view of `path`; with `create`, a write transaction makes a new empty file.
  Result<FileView> File(const std::string& path, bool create);
  std::vector<std::string> Files(std::string_view prefix);
  // Sync then Publish.
  Status Commit();
  // The commit's durable half: appends and flushes the log frames without the store's mutex
  // and without making them visible, so readers go on reading the last published state. A
  // failure publishes nothing and refuses later writes until reopen. After success the
  // transaction takes no more changes and must be published.
  Status Sync();
  // The commit's visible half, after a successful Sync (else nothing): the log index, the
  // cache and the known files take the pages, under the store's mutex only briefly.
  void Publish();
  // Rolls back; after a successful Sync, publishes instead (the commit is durable).
  void Rollback();

 private:
  friend class Store;
  friend class FileView;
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
  // The page as this transaction wrote it, or null.
  PageRef WrittenPage(uint32_t file, PageID id) const;

  Store* store_;
  bool write_;
  std::vector<Written> order_;
  std::unordered_map<DirtyKey, size_t, DirtyKeyHash> dirty_;  // place in order_
  std::map<std::string, TxFile> headers_;
  std::set<std::string> created_;
  std::optional<Wal::Pending> synced_;  // between Sync and Publish
  bool done_ = false;
};

}  // namespace kovra::storage

#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "kovra/btree/btree.h"
#include "kovra/storage/tx.h"

namespace kovra::table {

// What the one writer keeps between its write statements while no other change commits: the
// trees it went through with their parsed upper levels, and their branch pages. A page that the
// writer changes is dropped from it at once, so it stays what the store holds as long as every
// write to its files goes through it and every transaction it served committed; anything else
// (another kind of commit, a rollback, a failed commit) must end with it dropped. Used by one
// thread at a time, under the database's write lock.
class WriteMemo {
 public:
  WriteMemo();
  ~WriteMemo();
  WriteMemo(const WriteMemo&) = delete;
  WriteMemo& operator=(const WriteMemo&) = delete;

  // Starts serving a write transaction; what was kept for another generation is dropped.
  void Begin(storage::Tx& tx, uint64_t generation);
  // Lets go of the transaction: what it holds stays for `generation` when the transaction
  // committed (the generation after its commit), and is dropped when it did not. Every few
  // hundred commits, what they did not read goes.
  void End(std::optional<uint64_t> committed_generation);

  // The tree of a schema's partition, or nullptr when its file does not exist.
  tavik::base::Result<btree::Tree*> Partition(uint32_t schema, int64_t part);
  // A secondary index's tree in the index file.
  tavik::base::Result<btree::Tree*> Index(storage::PageID root);

  // The branch pages and parses it holds (for tests).
  size_t HeldPages() const;

 private:
  class File;
  struct KeptTree;
  tavik::base::Result<File*> FileOf(const std::string& path);
  tavik::base::Result<btree::Tree*> Kept(KeptTree& t);
  tavik::base::Result<btree::Tree*> Keep(File* file, bool index, uint32_t schema, int64_t part,
                                         storage::PageID root);
  void Clear();

  storage::Tx* tx_ = nullptr;
  std::optional<uint64_t> generation_;
  uint32_t commits_ = 0;
  std::vector<std::unique_ptr<File>> files_;
  struct KeptTree {
    File* file;
    bool index;  // an index's tree, found by its root; else a partition's, by schema and part
    uint32_t schema;
    int64_t part;
    storage::PageID root;
    btree::Tree tree;
  };
  std::vector<std::unique_ptr<KeptTree>> trees_;
};

}  // namespace kovra::table

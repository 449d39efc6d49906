#include "kovra/table/write_memo.h"

#include <unordered_map>

#include "kovra/table/codec.h"

namespace kovra::table {

using storage::Bytes;
using storage::PageID;
using storage::PageRef;
using tavik::base::Result;
using tavik::base::Status;

namespace {

// Bounds what is kept: upper tree levels are few, trees and files a handful per schema.
constexpr size_t kMaxBranches = 256;
constexpr size_t kMaxTrees = 64;
// Commits between two sweeps of what the last ones did not use: a table that grows at one end
// leaves its old right-hand branches behind, which the writer never reads again.
constexpr uint32_t kSweepEvery = 256;
constexpr const char* kIndexFile = "indexes.db";

}  // namespace

// One data file's pages as the writer's trees see them: kept branch pages first, else the
// current transaction's view. Every change goes to the view and drops the page from what is kept.
class WriteMemo::File final : public storage::Pages {
 public:
  explicit File(std::string path) : path_(std::move(path)) {}

  const std::string& path() const { return path_; }
  // Opens this transaction's view of the file, once per transaction.
  Status Use(storage::Tx& tx) {
    if (view_) return {};
    auto f = tx.File(path_, false);
    if (!f.ok()) return f.error();
    view_.emplace(*f);
    return {};
  }
  void Detach() { view_.reset(); }

  Result<PageRef> ViewPage(PageID id) override {
    if (auto it = branches_.find(id); it != branches_.end()) {
      it->second.used = true;
      return it->second.page;
    }
    auto page = view_->ViewPage(id);
    if (page.ok() && (**page)[0] == uint8_t(storage::PageType::kBranch)) {
      if (branches_.size() >= kMaxBranches) branches_.clear();
      branches_.emplace(id, Kept{*page, true});
    }
    return page;
  }
  // Drops the branches not read since the last sweep.
  void Sweep() {
    std::erase_if(branches_, [](const auto& b) { return !b.second.used; });
    for (auto& [_, b] : branches_) b.used = false;
  }
  size_t Held() const { return branches_.size(); }
  Result<Bytes> ReadPage(PageID id) override {
    auto page = ViewPage(id);
    if (!page.ok()) return page.error();
    return Bytes(**page);
  }
  uint64_t PageCount() const override { return view_->PageCount(); }
  size_t PageSize() const override { return view_->PageSize(); }
  Result<PageID> Allocate(storage::PageType t) override {
    auto id = view_->Allocate(t);
    if (id.ok()) branches_.erase(*id);
    return id;
  }
  Status Free(PageID id) override {
    branches_.erase(id);
    return view_->Free(id);
  }
  Status WritePage(PageID id, std::span<const uint8_t> page) override {
    branches_.erase(id);
    return view_->WritePage(id, page);
  }
  Status StorePage(PageID id, Bytes page) override {
    branches_.erase(id);
    return view_->StorePage(id, std::move(page));
  }
  Result<Bytes*> MutablePage(PageID id) override {
    branches_.erase(id);
    return view_->MutablePage(id);
  }

 private:
  const std::string path_;
  std::optional<storage::FileView> view_;
  struct Kept {
    PageRef page;
    bool used;  // since the last sweep
  };
  std::unordered_map<PageID, Kept> branches_;
};

WriteMemo::WriteMemo() = default;
WriteMemo::~WriteMemo() { Clear(); }

void WriteMemo::Clear() {
  trees_.clear();  // before the files they point into
  files_.clear();
  generation_.reset();
}

void WriteMemo::Begin(storage::Tx& tx, uint64_t generation) {
  // Trees handed out stay valid to the end of the transaction, so the bound is kept here.
  if (generation_ != generation || trees_.size() > kMaxTrees || files_.size() > kMaxTrees) {
    Clear();
  }
  generation_ = generation;
  tx_ = &tx;
}

void WriteMemo::End(std::optional<uint64_t> committed_generation) {
  for (auto& f : files_) f->Detach();
  tx_ = nullptr;
  if (!committed_generation) {
    Clear();
    return;
  }
  generation_ = committed_generation;
  if (++commits_ % kSweepEvery == 0) {
    for (auto& f : files_) f->Sweep();
    // The parses go whole: the few a write goes through are made again at its next use.
    for (auto& t : trees_) t->tree.Reopen(t->tree.Root());
  }
}

size_t WriteMemo::HeldPages() const {
  size_t n = 0;
  for (const auto& f : files_) n += f->Held();
  for (const auto& t : trees_) n += t->tree.Parses();
  return n;
}

Result<WriteMemo::File*> WriteMemo::FileOf(const std::string& path) {
  File* file = nullptr;
  for (auto& f : files_) {
    if (f->path() == path) file = f.get();
  }
  if (file == nullptr) {
    files_.push_back(std::make_unique<File>(path));
    file = files_.back().get();
  }
  if (auto st = file->Use(*tx_); !st.ok()) return st.error();
  return file;
}

Result<btree::Tree*> WriteMemo::Kept(KeptTree& t) {
  // The tree reads through its file, which needs this transaction's view first.
  if (auto st = t.file->Use(*tx_); !st.ok()) return st.error();
  return &t.tree;
}

Result<btree::Tree*> WriteMemo::Keep(File* file, bool index, uint32_t schema, int64_t part,
                                     PageID root) {
  trees_.push_back(std::make_unique<KeptTree>(
      KeptTree{file, index, schema, part, root, btree::Tree::Open(*file, root)}));
  return &trees_.back()->tree;
}

Result<btree::Tree*> WriteMemo::Partition(uint32_t schema, int64_t part) {
  for (auto& t : trees_) {
    if (!t->index && t->schema == schema && t->part == part) return Kept(*t);
  }
  const std::string path = PartitionFile(schema, part);
  if (!tx_->Exists(path)) return static_cast<btree::Tree*>(nullptr);
  auto f = FileOf(path);
  if (!f.ok()) return f.error();
  return Keep(*f, false, schema, part, 1);
}

Result<btree::Tree*> WriteMemo::Index(PageID root) {
  for (auto& t : trees_) {
    if (t->index && t->root == root) return Kept(*t);
  }
  auto f = FileOf(kIndexFile);
  if (!f.ok()) return f.error();
  return Keep(*f, true, 0, 0, root);
}

}  // namespace kovra::table

#include "kovra/table/read_memo.h"

#include <algorithm>

namespace kovra::table {

using storage::Bytes;
using storage::PageID;
using storage::PageRef;
using tavik::base::Result;
using tavik::base::Status;

namespace {

// Pages of each kind (branches, leaves) a reader keeps of one file: the upper tree levels are
// few and read by every lookup, and the leaves of a hot range are read again and again.
constexpr size_t kMaxKept = 256;

uint64_t PageKey(uint32_t file, PageID id) { return uint64_t(file) << 40 ^ id; }

}  // namespace

SharedPages::SharedPages(size_t budget) : per_stripe_((budget + kStripes - 1) / kStripes) {
  if (per_stripe_ == 0) return;
  size_t slots = 8;
  while (slots < 2 * per_stripe_) slots *= 2;  // at most half full
  for (Stripe& s : stripes_) {
    s.keys.assign(slots, 0);
    s.pages.resize(slots);
  }
}

uint32_t SharedPages::FileNumber(std::string_view path) {
  std::lock_guard l(names_mu_);
  if (auto it = names_.find(path); it != names_.end()) return it->second;
  const uint32_t n = uint32_t(names_.size());
  names_.emplace(std::string(path), n);
  return n;
}

std::optional<PageRef> SharedPages::Get(uint32_t file, PageID id) {
  if (per_stripe_ == 0) return std::nullopt;
  const uint64_t key = PageKey(file, id), mixed = Mix(key);
  Stripe& s = StripeOf(mixed);
  const size_t mask = s.keys.size() - 1;
  std::shared_lock l(s.mu);
  for (size_t i = (mixed >> 20) & mask;; i = (i + 1) & mask) {
    if (s.keys[i] == key + 1) return s.pages[i];
    if (s.keys[i] == 0) return std::nullopt;
  }
}

void SharedPages::Put(uint32_t file, PageID id, PageRef page, size_t bound) {
  if (per_stripe_ == 0) return;
  const size_t limit = std::min(per_stripe_, bound / kStripes + 1);
  const uint64_t key = PageKey(file, id), mixed = Mix(key);
  Stripe& s = StripeOf(mixed);
  const size_t mask = s.keys.size() - 1;
  std::unique_lock l(s.mu);
  if (s.count >= limit) Empty(s);
  for (size_t i = (mixed >> 20) & mask;; i = (i + 1) & mask) {
    if (s.keys[i] == key + 1) return;  // another reader was first
    if (s.keys[i] == 0) {
      s.keys[i] = key + 1;
      s.pages[i] = std::move(page);
      ++s.count;
      if (!kept_.load(std::memory_order_relaxed)) kept_.store(true, std::memory_order_relaxed);
      return;
    }
  }
}

void SharedPages::Empty(Stripe& s) {
  std::fill(s.keys.begin(), s.keys.end(), 0);
  for (PageRef& p : s.pages) p.reset();
  s.count = 0;
}

void SharedPages::Clear() {
  // No reader runs now, so the flag is not raced: the write lock orders it with their puts.
  if (!kept_.exchange(false, std::memory_order_relaxed)) return;
  for (Stripe& s : stripes_) {
    std::unique_lock l(s.mu);
    Empty(s);
  }
}

namespace {

// Pages one memo keeps by number, each under a count of the memo's own: the copies that
// every lookup takes then never write a count that other threads' readers share (the store's
// and the shared pages' buffers are read by every thread, and their counts' cache line would
// travel between processors on each lookup). The bytes are the very same buffer.
// Open-addressed over twice as many slots as are kept (an empty slot holds no page), dropped
// whole when full: a lookup probes once or twice in a flat list.
class KeptPages {
 public:
  const PageRef* Find(PageID id) const {
    for (size_t i = SlotOf(id);; i = (i + 1) % kSlots) {
      const auto& [at, page] = slots_[i];
      if (!page) return nullptr;
      if (at == id) return &page;
    }
  }
  // Keeps `page` (a buffer others may count too) as page `id`: what it hands out from now on.
  const PageRef& Keep(PageID id, PageRef page) {
    if (count_ >= kMaxKept) Clear();
    for (size_t i = SlotOf(id);; i = (i + 1) % kSlots) {
      auto& [at, kept] = slots_[i];
      if (kept && at != id) continue;
      if (!kept) ++count_;
      at = id;
      auto holder = std::make_shared<const PageRef>(std::move(page));
      const Bytes* bytes = holder->get();
      kept = PageRef(std::move(holder), bytes);
      return kept;
    }
  }

  // Drops every page, keeping the table.
  void Clear() {
    if (count_ == 0) return;
    for (auto& slot : slots_) slot = {};
    count_ = 0;
  }

 private:
  static constexpr size_t kSlots = 2 * kMaxKept;
  static_assert(kSlots == 512);
  static size_t SlotOf(PageID id) { return (id * 0x9E3779B97F4A7C15ull) >> (64 - 9); }
  std::vector<std::pair<PageID, PageRef>> slots_ = std::vector<std::pair<PageID, PageRef>>(kSlots);
  size_t count_ = 0;
};

}  // namespace

// One data file's pages as the trees see them: kept pages first, else through a view of the
// current transaction, opened at the first miss.
class ReadMemo::File final : public storage::Pages {
 public:
  File(std::string path, SharedPages* shared)
      : path_(std::move(path)), shared_(shared), number_(shared ? shared->FileNumber(path_) : 0) {}

  // Opens a first view to learn the file's size; called once per generation.
  Status Open(storage::Tx& tx) {
    tx_ = &tx;
    auto v = View();
    if (!v.ok()) return v.error();
    page_count_ = (*v)->PageCount();
    page_size_ = (*v)->PageSize();
    return {};
  }
  void Attach(storage::Tx* tx) {
    tx_ = tx;
    view_.reset();
  }
  // Drops what the last generation kept; Open starts the next one.
  void Forget() {
    Attach(nullptr);
    branches_.Clear();
    leaves_.Clear();
    page_count_ = 0;
  }
  // Whether the current generation opened it.
  bool used = false;

  Result<PageRef> ViewPage(PageID id) override {
    if (const PageRef* kept = branches_.Find(id)) return *kept;
    if (const PageRef* kept = leaves_.Find(id)) return *kept;
    if (shared_) {
      if (auto page = shared_->Get(number_, id)) return leaves_.Keep(id, std::move(*page));
    }
    auto v = View();
    if (!v.ok()) return v.error();
    auto page = (*v)->ViewPage(id);
    if (!page.ok()) return page;
    if ((**page)[0] == uint8_t(storage::PageType::kBranch)) return branches_.Keep(id, *page);
    if (shared_) shared_->Put(number_, id, *page, tx_->GetStore().CacheCapacity());
    return leaves_.Keep(id, std::move(*page));
  }
  Result<Bytes> ReadPage(PageID id) override {
    auto page = ViewPage(id);
    if (!page.ok()) return page.error();
    return Bytes(**page);
  }
  uint64_t PageCount() const override { return page_count_; }
  size_t PageSize() const override { return page_size_; }
  // A read never changes pages; these reach the transaction, which refuses them.
  Result<PageID> Allocate(storage::PageType t) override {
    auto v = View();
    if (!v.ok()) return v.error();
    return (*v)->Allocate(t);
  }
  Status Free(PageID id) override {
    auto v = View();
    if (!v.ok()) return v.error();
    return (*v)->Free(id);
  }
  Status WritePage(PageID id, std::span<const uint8_t> page) override {
    auto v = View();
    if (!v.ok()) return v.error();
    return (*v)->WritePage(id, page);
  }

 private:
  Result<storage::FileView*> View() {
    if (!view_) {
      auto f = tx_->File(path_, false);
      if (!f.ok()) return f.error();
      view_.emplace(*f);
    }
    return &*view_;
  }

  const std::string path_;
  SharedPages* const shared_;
  const uint32_t number_;
  storage::Tx* tx_ = nullptr;
  std::optional<storage::FileView> view_;
  uint64_t page_count_ = 0;
  size_t page_size_ = 0;
  // Branch pages and leaves apart, so that a long scan's leaves never push out the branches
  // that every lookup reads.
  KeptPages branches_;
  KeptPages leaves_;
};

ReadMemo::ReadMemo(SharedPages* shared) : shared_(shared) {}
ReadMemo::~ReadMemo() { Clear(); }

void ReadMemo::Clear() {
  trees_.clear();  // before the files they point into
  files_.clear();
  exists_.clear();
}

// A reader reads the same few trees generation after generation: those the last one used are
// emptied and kept with their tables for the next, so a commit costs readers no allocations of
// kilobytes (which, freed by whichever thread leases the memo next, scattered the heap). The
// others go, so that tables dropped long ago are not kept.
void ReadMemo::NextGeneration() {
  std::erase_if(trees_, [](const auto& t) { return !t->used; });  // before their files
  std::erase_if(files_, [](const auto& f) { return !f.second->used; });
  for (auto& t : trees_) {
    t->used = false;
    t->tree.Reopen(t->root);
  }
  for (auto& [_, f] : files_) {
    f->used = false;
    f->Forget();
  }
  exists_.clear();
}

void ReadMemo::Begin(storage::Tx& tx, uint64_t generation) {
  if (generation_ != generation) {
    if (generation_) NextGeneration();
    generation_ = generation;
  }
  tx_ = &tx;
  for (auto& [_, f] : files_) {
    if (f->used) f->Attach(&tx);
  }
}

void ReadMemo::End() {
  for (auto& [_, f] : files_) f->Attach(nullptr);
  tx_ = nullptr;
}

bool ReadMemo::Exists(const std::string& path) {
  if (auto it = exists_.find(path); it != exists_.end()) return it->second;
  const bool e = tx_->Exists(path);
  exists_.emplace(path, e);
  return e;
}

Result<ReadMemo::File*> ReadMemo::FileOf(const std::string& path) {
  auto it = files_.find(path);
  if (it == files_.end()) it = files_.emplace(path, std::make_unique<File>(path, shared_)).first;
  File& f = *it->second;
  if (!f.used) {
    if (auto st = f.Open(*tx_); !st.ok()) return st.error();
    f.used = true;
  }
  return &f;
}

Result<btree::Tree*> ReadMemo::Tree(const std::string& path, PageID root) {
  KeptTree* same_file = nullptr;  // one the current generation has not used
  for (auto& t : trees_) {
    if (t->used) {
      if (t->root == root && t->path == path) return &t->tree;
    } else if (!same_file && t->path == path) {
      same_file = t.get();
    }
  }
  auto f = FileOf(path);
  if (!f.ok()) return f.error();
  if (same_file) {
    // Kept from the last generation over this same file object, so only its root may differ.
    if (same_file->root != root) {
      same_file->root = root;
      same_file->tree.Reopen(root);
    }
    same_file->used = true;
    return &same_file->tree;
  }
  trees_.push_back(
      std::make_unique<KeptTree>(KeptTree{path, root, btree::Tree::Open(**f, root), true}));
  trees_.back()->tree.KeepLeaves();  // read-only transactions never write these trees
  return &trees_.back()->tree;
}

}  // namespace kovra::table

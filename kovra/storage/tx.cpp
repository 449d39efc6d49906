/*
 * Runs transactions over the container's data files: a read takes the transaction's own changed
 * page first and otherwise asks the store, and changes stay in memory until commit. FileView works
 * on the header copy kept by its Tx, so allocating, freeing and setting the root show in later
 * calls at once. Stage turns changed headers into page 0 writes, seals the other pages, queues
 * everything with the store and gives up the writer slot; Wait then drives the store to the
 * commit's result. The file tables, staged queue and writer flag are used under the store's mutex,
 * while a transaction's own maps have no lock.
 */
#include "kovra/storage/tx.h"

#include <algorithm>
#include <cerrno>

#include "kovra/storage/le.h"

namespace kovra::storage {

// Only a write transaction counts files of staged commits, because it builds on them; a read-only
// one sees a file once it is known to the store.
bool Tx::Exists(const std::string& path) {
  if (created_.count(path)) return true;
  std::lock_guard lock(store_->mu_);
  return store_->known_.count(path) > 0 || (write_ && store_->staged_files_.count(path) > 0);
}

Result<FileView> Tx::File(const std::string& path, bool create) {
  if (done_) return ErrTxDone;
  if (auto st = Store::ValidPath(path); !st.ok()) return st.error();
  if (auto it = headers_.find(path); it != headers_.end()) {
    return FileView(this, &it->first, &it->second);
  }
  TxFile f;
  bool exists = created_.count(path) > 0;
  Result<PageCache::Buffer> page0 = PageCache::Buffer();
  {
    // Existence, file number and header page are taken under one hold of the mutex, so that they
    // describe the same state of the store.
    std::lock_guard lock(store_->mu_);
    exists = exists || store_->known_.count(path) > 0 ||
             (write_ && store_->staged_files_.count(path) > 0);
    f.number = store_->FileNumber(path);
    if (exists) page0 = store_->ReadCommitted(f.number, path, 0, write_);
  }
  Header& h = f.header;
  if (exists) {
    if (!page0.ok()) return Errorf("%s: %w", path, page0.error());
    auto decoded = DecodeHeader(**page0);
    // A data file of the container that is no Kovra file (a zeroed header, a damaged magic)
    // is damage too, with the same way back.
    if (!decoded.ok()) {
      return WithAdvice(Errorf("%s: %w", path, decoded.error()), store_->dir_, true);
    }
    h = *decoded;
    if (h.PageSize != store_->physical_) {
      return Errorf("%w: %s page size %d, container %d", ErrCorrupt, path, h.PageSize,
                    store_->physical_);
    }
    // Bit 0 of the flags must agree with the store having a cipher: a set bit without a cipher is
    // refused just like a clear bit with one.
    if (((h.FeatureFlags & 1u) != 0) != store_->cipher_.has_value()) {
      return Errorf("%w: %s encryption does not match the container", ErrCorrupt, path);
    }
    // Only this transaction writes until it ends, so the committed header stays this one.
    f.committed = h;
  } else {
    if (!create || !write_) return PathError("open", path, ENOENT);
    h.PageSize = store_->physical_;
    // Page 0 is the header, so an empty file already counts one page and its first Allocate
    // returns id 1.
    h.PageCount = 1;
    if (store_->cipher_) {
      h.FeatureFlags = 1;
      h.ReservedTail = kSealOverhead;
    }
    created_.insert(path);
  }
  // Views keep pointers to this key and value. Map nodes do not move when other files are added,
  // so those pointers hold while the transaction lives.
  auto it = headers_.emplace(path, std::move(f)).first;
  return FileView(this, &it->first, &it->second);
}

std::vector<std::string> Tx::Files(std::string_view prefix) {
  std::vector<std::string> out = store_->Files(prefix);
  if (write_) {
    std::lock_guard lock(store_->mu_);
    // Names sharing a prefix lie next to each other in the sorted map, so the walk starts at the
    // first candidate and stops at the first mismatch.
    for (auto it = store_->staged_files_.lower_bound(prefix);
         it != store_->staged_files_.end() && it->first.compare(0, prefix.size(), prefix) == 0;
         ++it) {
      out.push_back(it->first);
    }
  }
  for (const std::string& p : created_) {
    if (p.compare(0, prefix.size(), prefix) == 0) out.push_back(p);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void Tx::Finish() {
  // Without this check a second call could clear the writer flag after another transaction had
  // taken the slot.
  if (done_) return;
  done_ = true;
  dirty_.clear();
  order_.clear();
  if (write_) {
    std::lock_guard lock(store_->mu_);
    store_->writer_ = false;
  }
}

void Tx::Rollback() {
  if (staged_) {
    (void)Wait();
    return;
  }
  Finish();
}

void Tx::Dirty(const std::string& path, uint32_t file, PageID id, Bytes page) {
  auto buf = std::make_shared<Bytes>(std::move(page));
  // The size before the push is the place a new entry will get. Writing pages 4, 9 and 4 again
  // leaves two entries: page 4 at place 0 with its latest buffer, and page 9 at place 1.
  auto [it, fresh] = dirty_.try_emplace(DirtyKey{file, id}, order_.size());
  if (fresh) {
    order_.push_back(Written{PageKey{path, id}, file, std::move(buf)});
  } else {
    order_[it->second].page = std::move(buf);
  }
}

Status Tx::Commit() {
  if (auto st = Stage(); !st.ok()) return st;
  return Wait();
}

Status Tx::Stage() {
  if (done_) return ErrTxDone;
  if (!write_) {
    done_ = true;
    return {};
  }
  Store& s = *store_;
  for (const auto& [path, f] : headers_) {
    // A created file has no committed header; an opened one keeps the one it was opened with.
    if (!f.committed || !(*f.committed == f.header)) {
      Dirty(path, f.number, 0, HeaderPage(f.header, s.physical_));
    }
  }
  // Nothing was written and no header differs, so no commit is queued and only the writer slot has
  // to be given up.
  if (order_.empty()) {
    Finish();
    return {};
  }
  auto c = std::make_shared<StagedCommit>();
  if (s.cipher_) c->sealed.resize(order_.size());
  for (size_t i = 0; i < order_.size(); ++i) {
    Written& w = order_[i];
    // Header pages are not sealed here. With a cipher their entry in sealed stays empty, which
    // keeps its places equal to those in pages.
    if (w.key.page == 0) continue;
    storage::Seal(*w.page);
    if (s.cipher_) c->sealed[i] = s.cipher_->Seal(w.key.path, w.key.page, *w.page);
  }
  {
    std::lock_guard lock(s.mu_);
    Status refused;
    if (s.closed_) {
      refused = ErrClosed;
    } else if (s.poisoned_) {
      refused = Errorf("kovra: writes refused after a failed write; reopen the database: %w",
                       s.poisoned_);
    }
    // A refusal drops the changes and gives up the slot. staged_ stays null, so the destructor has
    // nothing to wait for.
    if (!refused.ok()) {
      s.writer_ = false;
      done_ = true;
      dirty_.clear();
      order_.clear();
      return refused;
    }
    // Readers see none of it until it is published; the next writer builds on it.
    c->pages = std::move(order_);
    // The values are places in the vector moved just before, so both must move together for Find
    // to work.
    c->dirty = std::move(dirty_);
    c->created.assign(created_.begin(), created_.end());
    c->on_publish = std::move(on_publish_);
    s.AddStaged(c);
    // Cleared under the same lock that queued the commit, so no later writer can take the slot and
    // miss these pages.
    s.writer_ = false;
  }
  s.commit_cv_.notify_all();
  staged_ = std::move(c);
  done_ = true;
  dirty_.clear();
  order_.clear();
  return {};
}

Status Tx::Wait() {
  if (!staged_) return {};
  // The move leaves staged_ null, so a later Wait or the destructor returns at once instead of
  // driving the commit again.
  const std::shared_ptr<StagedCommit> c = std::move(staged_);
  Store& s = *store_;
  if (s.on_flush_wait_) s.on_flush_wait_();
  std::unique_lock lock(s.mu_);
  s.Drive(lock, *c);
  return c->result;
}

const Tx::Written* StagedCommit::Find(uint32_t file, PageID id) const {
  auto it = dirty.find(Tx::DirtyKey{file, id});
  return it == dirty.end() ? nullptr : &pages[it->second];
}

PageRef CommitBatch::Page(uint32_t file, PageID id) const {
  // Goes from newest to oldest, so if two commits wrote page 7 the later one's image is returned.
  for (auto it = commits.rbegin(); it != commits.rend(); ++it) {
    if (const auto* w = (*it)->Find(file, id)) return w->page;
  }
  return nullptr;
}

// The size of the pages callers exchange with a view; header pages and the header's PageSize field
// use physical_ instead.
size_t FileView::PageSize() const { return tx_->store_->logical_; }

Status FileView::CheckPage(PageID id) const {
  if (tx_->done_) return ErrTxDone;
  if (id == 0) return Errorf("%w: sayfa 0 baslik sayfasidir", ErrInvalidPage);
  // The limit comes from the transaction's own header copy, so a page it has just allocated is in
  // range. With PageCount 3 the valid ids are 1 and 2.
  if (id >= header_->PageCount) {
    return Errorf("%w: %s sayfa %d yok (sayfa sayisi %d)", ErrInvalidPage, *path_, id,
                  header_->PageCount);
  }
  return {};
}

Status FileView::CheckChange() const {
  if (tx_->done_) return ErrTxDone;
  if (!tx_->write_) return Errorf("kovra: read-only transaction");
  return {};
}

Result<PageRef> FileView::View(PageID id) {
  if (auto st = CheckPage(id); !st.ok()) return st.error();
  PageRef page;
  auto& dirty = tx_->dirty_;
  // A transaction without changes, as a read-only one always is, skips the hash lookup.
  if (auto it = dirty.empty() ? dirty.end() : dirty.find(Tx::DirtyKey{number_, id});
      it != dirty.end()) {
    page = tx_->order_[it->second].page;
  } else {
    std::lock_guard lock(tx_->store_->mu_);
    auto buf = tx_->store_->ReadCommitted(number_, *path_, id, tx_->write_);
    if (!buf.ok()) return buf.error();
    page = std::move(*buf);
  }
  const uint8_t t = (*page)[0];
  if (t == 0 || t > 5) {
    return Errorf("%w: %s page %d has unknown type %d", ErrCorrupt, *path_, id, t);
  }
  return page;
}

void FileView::Dirty(PageID id, Bytes page) { tx_->Dirty(*path_, number_, id, std::move(page)); }

Result<PageRef> FileView::ViewPage(PageID id) { return View(id); }

Result<Bytes> FileView::ReadPage(PageID id) {
  auto page = View(id);
  if (!page.ok()) return page.error();
  return Bytes(**page);
}

Status FileView::CheckWrite(PageID id, std::span<const uint8_t> page) const {
  if (auto st = CheckChange(); !st.ok()) return st;
  if (auto st = CheckPage(id); !st.ok()) return st;
  if (page.size() != PageSize()) {
    return Errorf("%w: sayfa %d bayt, beklenen %d", ErrInvalidPage, page.size(), PageSize());
  }
  const PageType t = TypeOf(page);
  // Narrower than the check in View: type 1 can be read but not written through this path.
  if (uint8_t(t) < 2 || uint8_t(t) > 5) {
    return Errorf("%w: yazilamayan sayfa turu %s", ErrInvalidPage, String(t));
  }
  return {};
}

Status FileView::WritePage(PageID id, std::span<const uint8_t> page) {
  if (auto st = CheckWrite(id, page); !st.ok()) return st;
  Dirty(id, Bytes(page.begin(), page.end()));
  return {};
}

Status FileView::StorePage(PageID id, Bytes page) {
  if (auto st = CheckWrite(id, page); !st.ok()) return st;
  Dirty(id, std::move(page));
  return {};
}

Result<Bytes*> FileView::MutablePage(PageID id) {
  if (auto st = CheckChange(); !st.ok()) return st.error();
  if (auto st = CheckPage(id); !st.ok()) return st.error();
  auto& dirty = tx_->dirty_;
  if (auto it = dirty.find(Tx::DirtyKey{number_, id}); it != dirty.end()) {
    std::shared_ptr<Bytes>& page = tx_->order_[it->second].page;
    // A buffer that only this transaction holds is seen by no view: it may change in place.
    if (page.use_count() == 1) return page.get();
  }
  auto page = View(id);
  if (!page.ok()) return page.error();
  // The copy replaces the transaction's entry, or becomes its first, so views already handed out
  // keep their bytes. The returned pointer holds until this page is written again or the
  // transaction ends.
  Dirty(id, Bytes(**page));
  return tx_->order_[dirty.at(Tx::DirtyKey{number_, id})].page.get();
}

Result<PageID> FileView::Allocate(PageType t) {
  if (auto st = CheckChange(); !st.ok()) return st.error();
  if (uint8_t(t) < 2 || uint8_t(t) > 5) {
    return Errorf("%w: ayrilamayan sayfa turu %s", ErrInvalidPage, String(t));
  }
  PageID id;
  if (const PageID head = header_->FreelistHead; head != 0) {
    auto page = View(head);
    if (!page.ok()) return page.error();
    if (TypeOf(**page) != PageType::kFreelist) {
      return Errorf("%w: %s free-list page %d is %s", ErrCorrupt, *path_, head,
                    String(TypeOf(**page)));
    }
    // Each free page stores the id of the next one at byte 16, and 0 ends the list. With head 5
    // linking to 3, this call returns 5 and leaves 3 as head. The checks come before the header
    // changes, so a failure leaves the list as it was.
    const PageID next = Get64((*page)->data() + 16);
    if (next >= header_->PageCount) {
      return Errorf("%w: %s free list points outside the file", ErrCorrupt, *path_);
    }
    header_->FreelistHead = next;
    header_->FreeCount--;
    id = head;
  } else {
    id = header_->PageCount++;
  }
  // The page must be written even when empty: a new id has no stored image, and a reused one would
  // still read as a free-list page.
  Bytes page(PageSize());
  page[0] = uint8_t(t);
  Dirty(id, std::move(page));
  return id;
}

Status FileView::Free(PageID id) {
  if (auto st = CheckChange(); !st.ok()) return st;
  auto page = View(id);
  if (!page.ok()) return page.error();
  // Freeing a page twice would make the list link back into itself, and Allocate could then hand
  // out one page to two owners.
  if (TypeOf(**page) == PageType::kFreelist) {
    return Errorf("%w: sayfa %d zaten bos", ErrInvalidPage, id);
  }
  // The page must take the old head before the head changes, or it would link to itself. Freeing 7
  // while the head is 3 makes 7 link to 3 and become the head, so it is reused first.
  Dirty(id, FreelistPage(PageSize(), header_->FreelistHead));
  header_->FreelistHead = id;
  header_->FreeCount++;
  return {};
}

Status FileView::SetRoot(PageID id) {
  if (auto st = CheckChange(); !st.ok()) return st;
  // Id 0 is accepted and clears the root. The change touches only the header copy, which Stage
  // writes if it then differs from the committed one.
  if (id != 0 && id >= header_->PageCount) {
    return Errorf("%w: root page %d does not exist", ErrInvalidPage, id);
  }
  header_->CatalogRoot = id;
  return {};
}

}  // namespace kovra::storage

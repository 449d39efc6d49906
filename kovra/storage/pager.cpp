/*
 * Stores numbered pages in one file, page N at offset N times the page size, with the header in
 * page 0. Public calls check their arguments under mu_ and then go through Read and WriteRaw,
 * which verify and fill in checksums, and WriteHeader, which keeps header_ equal to what was last
 * written. Allocate and Free write the page first and the header second. Writes are flushed by
 * Sync, SetCatalogRoot and Close, not by each call.
 */
#include "kovra/storage/pager.h"

#include <cerrno>

#include "kovra/storage/blob.h"
#include "kovra/storage/le.h"

namespace kovra::storage {

// `page_size` shapes a new file, with 0 meaning 4096. An existing file keeps the size in its
// header, yet an invalid argument is refused for it too.
Result<std::unique_ptr<Pager>> Pager::Open(const std::string& path, uint32_t page_size, int mode,
                                           Env* env_in) {
  const uint32_t size = page_size == 0 ? kMinPageSize : page_size;
  if (!ValidPageSize(size)) {
    return Errorf("kovra: gecersiz sayfa boyutu %d (%d..%d arasi, ikinin kuvveti)", size,
                  kMinPageSize, kMaxPageSize);
  }
  if (mode < 0 || mode > 2) return Errorf("kovra: gecersiz acma kipi %d", mode);
  Env& env = env_in ? *env_in : PosixEnv();
  auto f = env.Open(path, {.create = mode != 2, .exclusive = mode == 1, .mode = 0600});
  if (!f.ok()) return f.error();
  // The lock comes before the size is read, so two openers cannot both find an empty file and
  // initialise it.
  if (auto st = (*f)->Lock(); !st.ok()) return st.error();
  std::unique_ptr<Pager> p(new Pager(std::move(*f)));
  // Marks the pager closed before it is destroyed, so that the destructor's Close returns at once
  // instead of syncing a file that failed to open.
  auto fail = [&](Error e) -> Result<std::unique_ptr<Pager>> {
    p->closed_ = true;
    p->file_.reset();
    return e;
  };
  auto file_size = p->file_->Size();
  if (!file_size.ok()) return fail(file_size.error());
  // An empty file counts as new in every mode, including 2.
  if (*file_size == 0) {
    p->header_ = Header();
    p->header_.PageSize = size;
    p->header_.PageCount = 1;
    if (auto st = p->file_->WriteAt(0, HeaderPage(p->header_, size)); !st.ok()) {
      return fail(st.error());
    }
    if (auto st = p->file_->Sync(); !st.ok()) return fail(st.error());
    // Syncing the file does not make its name durable; the directory entry needs its own flush.
    if (auto st = env.SyncDir(ParentDir(path)); !st.ok()) return fail(st.error());
    return p;
  }
  Bytes head(kHeaderSize);
  auto n = p->file_->ReadAt(0, head);
  if (!n.ok()) return fail(n.error());
  if (*n < kHeaderSize) return fail(ErrNotDatabase);
  auto h = DecodeHeader(head);
  if (!h.ok()) return fail(h.error());
  // Three pages of 4096 need 12288 bytes. A longer file is accepted: Allocate writes a new last
  // page before the header counts it, so a crash in between can leave extra bytes.
  const uint64_t want = h->PageCount * h->PageSize;
  if (*file_size < want) {
    return fail(Errorf("%w: dosya %d bayt, baslik %d bayt bekliyor", ErrCorrupt, *file_size, want));
  }
  p->header_ = *h;
  return p;
}

Header Pager::GetHeader() const {
  std::lock_guard lock(mu_);
  return header_;
}

size_t Pager::PageSize() const {
  std::lock_guard lock(mu_);
  return header_.PageSize;
}

uint64_t Pager::PageCount() const {
  std::lock_guard lock(mu_);
  return header_.PageCount;
}

// The caller holds mu_. The closed check comes first because file_ is null after Close.
Status Pager::CheckPage(PageID id) const {
  if (closed_) return ErrClosed;
  if (id == 0) return Errorf("%w: sayfa 0 baslik sayfasidir", ErrInvalidPage);
  if (id >= header_.PageCount) {
    return Errorf("%w: sayfa %d yok (sayfa sayisi %d)", ErrInvalidPage, id, header_.PageCount);
  }
  return {};
}

// The caller holds mu_ and has made sure that the file is open and `id` is in range. The checksum
// is compared before the type, so a damaged type byte is reported as a bad checksum.
Result<Bytes> Pager::Read(PageID id) {
  Bytes page(header_.PageSize);
  auto n = file_->ReadAt(id * header_.PageSize, page);
  if (!n.ok()) return Errorf("sayfa %d okunamadi: %w", id, n.error());
  if (*n < page.size()) return Errorf("sayfa %d okunamadi: %w", id, Error("unexpected EOF"));
  if (StoredChecksum(page) != Checksum(page)) {
    return Errorf("%w: sayfa %d saglama toplami tutmuyor", ErrCorrupt, id);
  }
  if (!Valid(TypeOf(page))) {
    return Errorf("%w: sayfa %d bilinmeyen tur %d", ErrCorrupt, id, int(page[0]));
  }
  return page;
}

Result<Bytes> Pager::ReadPage(PageID id) {
  std::lock_guard lock(mu_);
  if (auto st = CheckPage(id); !st.ok()) return st.error();
  return Read(id);
}

// Takes its own copy because Seal writes the checksum into the page.
Status Pager::WriteRaw(PageID id, Bytes page) {
  Seal(page);
  if (auto st = file_->WriteAt(id * header_.PageSize, page); !st.ok()) {
    return Errorf("sayfa %d yazilamadi: %w", id, st.error());
  }
  return {};
}

Status Pager::WritePage(PageID id, std::span<const uint8_t> page) {
  std::lock_guard lock(mu_);
  if (auto st = CheckPage(id); !st.ok()) return st;
  if (page.size() != header_.PageSize) {
    return Errorf("%w: sayfa %d bayt, beklenen %d", ErrInvalidPage, page.size(), header_.PageSize);
  }
  const uint8_t t = page[0];
  // Type 1 is refused: free-list pages are written by Free alone, which links them into the list.
  if (t < 2 || t > 5) {
    return Errorf("%w: yazilamayan sayfa turu %s", ErrInvalidPage, String(PageType(t)));
  }
  return WriteRaw(id, Bytes(page.begin(), page.end()));
}

Status Pager::WriteHeader(const Header& h) {
  Bytes head(kHeaderSize);
  h.Encode(head);
  if (auto st = file_->WriteAt(0, head); !st.ok())
    return Errorf("baslik yazilamadi: %w", st.error());
  // Changed only after the write succeeds, so a failed write leaves the header in memory as it
  // was. Callers therefore edit a copy and pass it here.
  header_ = h;
  return {};
}

Result<PageID> Pager::Allocate(PageType t) {
  std::lock_guard lock(mu_);
  if (closed_) return ErrClosed;
  if (uint8_t(t) < 2 || uint8_t(t) > 5) {
    return Errorf("%w: ayrilamayan sayfa turu %s", ErrInvalidPage, String(t));
  }
  Header h = header_;
  PageID id;
  if (h.FreelistHead != 0) {
    auto page = Read(h.FreelistHead);
    if (!page.ok()) return page.error();
    if (TypeOf(*page) != PageType::kFreelist) {
      return Errorf("%w: bos listedeki sayfa %d turu %s", ErrCorrupt, h.FreelistHead,
                    String(TypeOf(*page)));
    }
    // The link to the next free page is the first payload field, right after the 16-byte head; 0
    // ends the list.
    const PageID next = Get64(page->data() + 16);
    // Checked before it becomes the new head, because the next Allocate will read that page
    // without a CheckPage call.
    if (next >= h.PageCount) {
      return Errorf("%w: bos liste sayfa %d disariyi gosteriyor", ErrCorrupt, h.FreelistHead);
    }
    id = h.FreelistHead;
    h.FreelistHead = next;
    h.FreeCount--;
  } else {
    // Appends: with a count of 1, the new page gets id 1 and the count becomes 2.
    id = h.PageCount++;
  }
  Bytes page(h.PageSize);
  page[0] = uint8_t(t);
  // The page goes first, so the header never counts an appended page that has not been written.
  if (auto st = WriteRaw(id, std::move(page)); !st.ok()) return st.error();
  if (auto st = WriteHeader(h); !st.ok()) return st.error();
  return id;
}

Status Pager::Free(PageID id) {
  std::lock_guard lock(mu_);
  if (auto st = CheckPage(id); !st.ok()) return st;
  // Reading the page first exposes a double free. Linking a page twice would make the list loop
  // and hand out one page to two owners.
  auto page = Read(id);
  if (!page.ok()) return page.error();
  if (TypeOf(*page) == PageType::kFreelist) {
    return Errorf("%w: sayfa %d zaten bos", ErrInvalidPage, id);
  }
  // The new free page points at the old head: freeing 1 and then 2 gives the list 2, 1, 0, and the
  // next Allocate returns 2.
  if (auto st = WriteRaw(id, FreelistPage(header_.PageSize, header_.FreelistHead)); !st.ok()) {
    return st;
  }
  Header h = header_;
  h.FreelistHead = id;
  h.FreeCount++;
  return WriteHeader(h);
}

Status Pager::SetCatalogRoot(PageID root) {
  std::lock_guard lock(mu_);
  if (closed_) return ErrClosed;
  if (root != 0 && root >= header_.PageCount) {
    return Errorf("%w: katalog koku %d yok", ErrInvalidPage, root);
  }
  // Flushes the pages the new root depends on before the header names it; otherwise a crash could
  // leave a root pointing at unwritten data. The second sync makes the root itself durable.
  if (auto st = file_->Sync(); !st.ok()) return st;
  Header h = header_;
  h.CatalogRoot = root;
  if (auto st = WriteHeader(h); !st.ok()) return st;
  return file_->Sync();
}

// The blob calls take no lock here: they work through the public page methods, which lock mu_
// themselves, and it is not recursive. Other calls can run between the pages of one blob.
Result<PageID> Pager::WriteBlob(std::span<const uint8_t> data) {
  return storage::WriteBlob(*this, data);
}
Result<Bytes> Pager::ReadBlob(PageID first) { return storage::ReadBlob(*this, first); }
Status Pager::FreeBlob(PageID first) { return storage::FreeBlob(*this, first); }

Status Pager::Sync() {
  std::lock_guard lock(mu_);
  if (closed_) return ErrClosed;
  return file_->Sync();
}

Status Pager::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return {};
  // Set before the sync, so the pager ends up closed even if that fails. The error is returned
  // once; a later Close reports success.
  closed_ = true;
  Status st = file_->Sync();
  file_.reset();
  return st;
}

}  // namespace kovra::storage

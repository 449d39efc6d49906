#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "kovra/storage/page.h"

namespace kovra::storage {

// A page borrowed read-only: the bytes stay valid and unchanged while the reference is held,
// whatever is written or committed meanwhile.
using PageRef = std::shared_ptr<const Bytes>;

// The page interface that trees, blobs and tables work through: one data file's logical pages.
class Pages {
 public:
  virtual ~Pages() = default;
  // A new zero page of type 2 to 5: the free list's head, or one more page at the end.
  virtual Result<PageID> Allocate(PageType t) = 0;
  // Puts an existing, not yet free page at the head of the free list.
  virtual Status Free(PageID id) = 0;
  virtual uint64_t PageCount() const = 0;
  // The logical page size: the length of every page read or written here.
  virtual size_t PageSize() const = 0;
  // A private copy of the page; a damaged or untyped page is refused with ErrCorrupt.
  virtual Result<Bytes> ReadPage(PageID id) = 0;
  // The page as ReadPage checks it, without a copy where the store can share its buffer.
  virtual Result<PageRef> ViewPage(PageID id) {
    auto page = ReadPage(id);
    if (!page.ok()) return page.error();
    return std::make_shared<const Bytes>(std::move(*page));
  }
  // Stores the page (type 2 to 5, logical size); its checksum is filled in on the way.
  virtual Status WritePage(PageID id, std::span<const uint8_t> page) = 0;
  // WritePage that may keep `page`'s buffer instead of copying it.
  virtual Status StorePage(PageID id, Bytes page) { return WritePage(id, page); }
  // The page to change in place: the writer's own copy, which nothing else can see (a page
  // borrowed by a view is copied first). Null where pages cannot be lent so; the caller then
  // writes a changed copy. The changed page must stay a page that WritePage takes.
  virtual Result<Bytes*> MutablePage(PageID) { return static_cast<Bytes*>(nullptr); }
};

}  // namespace kovra::storage

/*
 * Stores a byte string as a singly linked chain of pages and reads or frees it by its first page
 * ID. Writing allocates all the pages, then fills them in order; reading and freeing share one
 * checked walk that follows the links until ID 0.
 */
#include "kovra/storage/blob.h"

#include <cstring>
#include <vector>

#include "kovra/storage/le.h"

namespace kovra::storage {

namespace {

// Byte 0 holds the page type, bytes 16 to 23 the next page's ID and 24 to 27 the payload length;
// the payload starts at 28.
constexpr size_t kBlobHead = 28;

// Visits the pages of a chain, refusing loops, missing pages and pages of another kind.
Status Walk(Pages& pages, PageID first, const std::function<Status(PageID, const Bytes&)>& visit) {
  const uint64_t count = pages.PageCount();
  uint64_t seen = 0;
  for (PageID cur = first; cur != 0; ++seen) {
    // A chain without repeats has fewer than `count` pages, as 0 ends it; a loop may therefore be
    // visited repeatedly before it is refused.
    if (seen >= count) return Errorf("%w: blob chain %d loops", ErrCorrupt, first);
    if (cur >= count) return Errorf("%w: blob chain points to missing page %d", ErrCorrupt, cur);
    auto page = pages.ViewPage(cur);
    if (!page.ok()) return page.error();
    const Bytes& b = **page;
    if (TypeOf(b) != PageType::kOverflow) {
      return Errorf("%w: blob page %d is %s", ErrCorrupt, cur, String(TypeOf(b)));
    }
    if (auto st = visit(cur, b); !st.ok()) return st;
    cur = Get64(b.data() + 16);
  }
  return {};
}

}  // namespace

Result<PageID> WriteBlob(Pages& pages, std::span<const uint8_t> data) {
  const size_t p = pages.PageSize();
  const size_t room = p - kBlobHead;
  // Rounds up, with one page even for empty data: at 4096-byte pages room is 4068, so 5000 bytes
  // take two pages holding 4068 and 932.
  const size_t n = std::max<size_t>(1, (data.size() + room - 1) / room);
  std::vector<PageID> ids;
  ids.reserve(n);
  // All IDs must exist before the first write, because each page stores its successor's.
  for (size_t i = 0; i < n; ++i) {
    auto id = pages.Allocate(PageType::kOverflow);
    if (!id.ok()) {
      for (PageID done : ids) (void)pages.Free(done);
      return id.error();
    }
    ids.push_back(*id);
  }
  for (size_t k = 0; k < n; ++k) {
    Bytes page(p);
    page[0] = uint8_t(PageType::kOverflow);
    Put64(page.data() + 16, k + 1 < n ? ids[k + 1] : 0);
    const size_t from = k * room;
    const size_t len = std::min(data.size() - std::min(data.size(), from), room);
    Put32(page.data() + 24, uint32_t(len));
    if (len) std::memcpy(page.data() + kBlobHead, data.data() + from, len);
    if (auto st = pages.WritePage(ids[k], page); !st.ok()) {
      for (PageID done : ids) (void)pages.Free(done);
      return st.error();
    }
  }
  return ids.front();
}

Result<Bytes> ReadBlob(Pages& pages, PageID first) {
  Bytes out;
  const size_t room = pages.PageSize() - kBlobHead;
  auto st = Walk(pages, first, [&](PageID id, const Bytes& page) -> Status {
    const uint32_t len = Get32(page.data() + 24);
    // Checked before copying, since a larger length would read past the page's end.
    if (len > room) return Errorf("%w: blob page %d length %d", ErrCorrupt, id, len);
    out.insert(out.end(), page.begin() + kBlobHead, page.begin() + kBlobHead + len);
    return {};
  });
  if (!st.ok()) return st.error();
  return out;
}

Status FreeBlob(Pages& pages, PageID first) {
  // Collected first, because damage may show only further along the chain.
  std::vector<PageID> ids;
  if (auto st = Walk(pages, first,
                     [&](PageID id, const Bytes&) -> Status {
                       ids.push_back(id);
                       return {};
                     });
      !st.ok()) {
    return st;
  }
  Error firstErr;
  for (PageID id : ids) {
    // Goes on after a failure so the remaining pages are still tried; the first error is returned.
    if (auto st = pages.Free(id); !st.ok() && !firstErr) firstErr = st.error();
  }
  if (firstErr) return firstErr;
  return {};
}

}  // namespace kovra::storage

#pragma once

#include <functional>

#include "kovra/storage/pages.h"

namespace kovra::storage {

// Overflow blobs: a byte string of any length in a chain of overflow pages.

// Writes a new chain holding `data` and returns its first page.
Result<PageID> WriteBlob(Pages& pages, std::span<const uint8_t> data);
// The bytes of the chain starting at `first` (0: empty).
Result<Bytes> ReadBlob(Pages& pages, PageID first);
// Frees every page of the chain (0: nothing); nothing is freed when the chain is damaged.
Status FreeBlob(Pages& pages, PageID first);

}  // namespace kovra::storage

#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "kovra/storage/env.h"
#include "kovra/storage/pages.h"

namespace kovra::storage {

// The older single-file database (format 1): pages written in place, no log, no cipher. It is
// opened to migrate its contents into a container.
class Pager final : public Pages {
 public:
  // Mode 0 opens or creates, 1 creates (the file must not exist), 2 opens an existing file.
  static Result<std::unique_ptr<Pager>> Open(const std::string& path, uint32_t page_size, int mode,
                                             Env* env = nullptr);
  ~Pager() override { (void)Close(); }

  Header GetHeader() const;
  size_t PageSize() const override;
  uint64_t PageCount() const override;
  Result<Bytes> ReadPage(PageID id) override;
  Status WritePage(PageID id, std::span<const uint8_t> page) override;
  Result<PageID> Allocate(PageType t) override;
  Status Free(PageID id) override;
  // Points the header at the catalog blob once everything before it is on disk.
  Status SetCatalogRoot(PageID root);
  Result<PageID> WriteBlob(std::span<const uint8_t> data);
  Result<Bytes> ReadBlob(PageID first);
  Status FreeBlob(PageID first);
  Status Sync();
  Status Close();

 private:
  Pager(std::unique_ptr<File> file) : file_(std::move(file)) {}
  Status CheckPage(PageID id) const;
  Result<Bytes> Read(PageID id);
  Status WriteRaw(PageID id, Bytes page);
  Status WriteHeader(const Header& h);

  mutable std::mutex mu_;
  std::unique_ptr<File> file_;
  Header header_;
  bool closed_ = false;
};

}  // namespace kovra::storage

#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kovra/storage/env.h"
#include "kovra/storage/page.h"

namespace kovra::storage {

// One page of one data file, named by its path inside the container.
struct PageKey {
  std::string path;
  PageID page = 0;
  bool operator==(const PageKey&) const = default;
};
// A page key that borrows its path, so that a lookup builds no string.
struct PageKeyRef {
  std::string_view path;
  PageID page = 0;
};
struct PageKeyHash {
  using is_transparent = void;
  size_t operator()(const PageKey& k) const { return (*this)(PageKeyRef{k.path, k.page}); }
  size_t operator()(const PageKeyRef& k) const {
    return std::hash<std::string_view>()(k.path) ^
           (std::hash<uint64_t>()(k.page) * 0x9E3779B97F4A7C15ull);
  }
};
struct PageKeyEq {
  using is_transparent = void;
  static PageKeyRef Ref(const PageKey& k) { return {k.path, k.page}; }
  static PageKeyRef Ref(const PageKeyRef& k) { return k; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return Ref(a).page == Ref(b).page && Ref(a).path == Ref(b).path;
  }
};
using PageIndex = std::unordered_map<PageKey, uint64_t, PageKeyHash, PageKeyEq>;

constexpr size_t kWalHeader = 24;

// The 8 random bytes that tell one generation of a log from every other.
using Salt = std::array<uint8_t, 8>;
// A fresh salt from the secure random source, different from `other`.
Salt NewSalt(const Salt& other = {});

// The salt of a whole log header (magic and checksum good), else nothing.
std::optional<Salt> HeaderSalt(std::span<const uint8_t> header);

// One page image handed to the log: the page's key and its physical bytes.
struct WalImage {
  const PageKey* key;
  std::span<const uint8_t> image;
};

// What a scan of the frames after the log header found.
struct WalScan {
  uint64_t good_end = kWalHeader;  // just after the last commit frame
  uint64_t first_tx = 0;           // the first commit, 0 for none
  uint64_t last_tx = 0;
  uint64_t damaged_at = 0;  // where damage with valid frames after it stopped the scan, or 0
  uint64_t tail_end = 0;    // past good_end: the end of the last frame of the log's salt, or 0
  std::vector<std::pair<PageKey, uint64_t>> committed;  // in log order; later ones win
};

// Scans `frames` (the log bytes from offset 24 on) with the header's salt and page size.
// A damaged frame followed by valid frames of another transaction is reported as ErrCorrupt,
// or with `cut_at_damage` ends the scan there; anything else that stops the scan is a torn
// tail.
Result<WalScan> ScanFrames(std::span<const uint8_t> frames, std::span<const uint8_t, 8> salt,
                           uint32_t page_size, bool cut_at_damage = false);

// How a log is opened beyond its path and page size.
struct WalOptions {
  std::optional<Salt> new_salt;     // the salt of a log made new (a missing or short file)
  bool cut_at_damage = false;       // damage in the middle cuts the log there, no error
  std::optional<Salt> header_salt;  // a damaged header is written anew with this salt
  // Bytes of the file that a reset keeps for the next generation to overwrite in place (its
  // old frames fail the new salt), so that steady commits neither grow the file nor write
  // zeros ahead; 0 cuts the file to its header.
  uint64_t keep = 0;
  // The length that the container recorded for the file while it holds commits: the file is
  // never cut below it (a torn tail is zeroed instead), so that a shorter file means damage.
  uint64_t floor = 0;
};

// The write-ahead log of a container: committed page images appended as one write and flush.
class Wal {
 public:
  // Opens or creates `path` (0600); a file shorter than its header is reset, a longer one is
  // recovered (everything after the last commit frame is cut off and the cut flushed).
  static Result<std::unique_ptr<Wal>> Open(Env& env, const std::string& path, uint32_t page_size,
                                           const WalOptions& opt = {});

  // Writes transaction `tx` as one buffer, one positional write and one flush, then runs
  // `durable` (when given). A write past the file's end pads it with zeros to the next chunk, so
  // that later commits overwrite in place. On any failure the file is cut back to its last good
  // size and the index and size stay as they were.
  Status Append(uint64_t tx, std::span<const WalImage> images,
                const std::function<Status()>& durable = nullptr);
  // Append in steps, so that readers and the next commit's work go on while a flush runs.
  // Stage lays a transaction's frames down after the staged ones without a flush, changing
  // nothing that Read, index() or size() show; Flush makes what was staged durable; Publish
  // then makes staged transactions part of the log, in staging order. One thread at a time may
  // Stage or CutBack; Flush and reads may run beside it. Recovery takes damage only in the last
  // append for a torn tail, so a transaction is staged only after the one before it is flushed.
  struct Pending {
    uint64_t tx = 0;
    uint64_t end = 0;               // the valid end after the frames
    std::vector<uint64_t> offsets;  // of each image
  };
  Result<Pending> Stage(uint64_t tx, std::span<const WalImage> images);
  Status Flush() { return file_->Sync(); }
  // `keys` are the staged images' keys, in the order given to Stage.
  void Publish(const Pending& p, std::span<const PageKey* const> keys);
  // Drops every staged frame past `end` (a durable end at or after size()) and flushes the cut,
  // so that a commit reported as failed is never found by a later recovery.
  Status CutBack(uint64_t end);
  // One physical page image at `offset`.
  Result<Bytes> Read(uint64_t offset);
  // Empties the log under `salt` (a fresh one when none is given) and cuts the file to its
  // header, or to the bytes the options keep. The new header is durable before the cut and
  // before any frame overwrites the old ones, so a crash leaves either log whole.
  Status Reset(std::optional<Salt> salt = std::nullopt);
  // Reset in steps, so that readers go on with the old log while its new header is made
  // durable: WriteHeader writes and flushes the header of the generation `salt` (reads of the
  // old frames by offset still work); Restart then empties the index and takes the new
  // generation; CutKept cuts the file to what Restart keeps, once no one reads the old frames.
  Status WriteHeader(const Salt& salt);
  void Restart(const Salt& salt);
  Status CutKept();

  // Cuts the zeros past the valid log (a clean close leaves header and frames alone); not
  // flushed: zeros that come back after a crash end the scan like the end of the file.
  Status Trim();

  // The valid log's length; the file may run on past it in zeros.
  uint64_t size() const { return size_; }
  // The file's length as the file system gives it now.
  Result<uint64_t> FileSize() { return file_->Size(); }
  // The file's length, the valid log and what runs on past it.
  uint64_t file_bytes() const { return written_end_; }
  // The length recorded for the file while it holds commits (see WalOptions::floor); a reset
  // clears it.
  void SetFloor(uint64_t floor) { floor_ = floor; }
  const Salt& salt() const { return salt_; }
  // The first commit that the log holds, 0 when it holds none.
  uint64_t first_tx() const { return first_tx_; }
  uint64_t last_tx() const { return last_tx_; }
  // Where recovery cut the log at damage in its middle, or 0.
  uint64_t damaged_at() const { return damaged_at_; }
  PageIndex& index() { return index_; }
  const PageIndex& index() const { return index_; }

 private:
  Wal(std::unique_ptr<File> file, uint32_t page_size, uint64_t keep)
      : file_(std::move(file)), page_size_(page_size), keep_(keep) {}
  Status Recover(uint64_t file_size, const WalOptions& opt);

  std::unique_ptr<File> file_;
  uint32_t page_size_;
  uint64_t keep_;
  Salt salt_{};
  uint64_t size_ = 0;
  uint64_t staged_end_ = 0;   // after the last staged frames; size_ when none wait
  uint64_t written_end_ = 0;  // the file's length: staged_end_ plus zeros or old frames past it
  uint64_t floor_ = 0;
  uint64_t first_tx_ = 0;
  uint64_t last_tx_ = 0;
  uint64_t damaged_at_ = 0;
  PageIndex index_;
};

}  // namespace kovra::storage

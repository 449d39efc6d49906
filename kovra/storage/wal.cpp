#include "kovra/storage/wal.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "crypto/random.h"
#include "kovra/storage/cipher.h"
#include "kovra/storage/crc32c.h"
#include "kovra/storage/le.h"

namespace kovra::storage {

namespace {

constexpr uint8_t kMagic[8] = {'K', 'O', 'V', 'W', 'A', 'L', 0x00, 0x01};
constexpr size_t kFrameHead = 19;
constexpr size_t kCommitFrame = 23;
constexpr uint8_t kPageFrame = 1;
constexpr uint8_t kCommitKind = 2;
// The log grows in zeroed chunks: a commit that fits in the written region overwrites zeros in
// place, so the file's size stays and its flush has no size change to commit as well. A chunk
// is the region's size so far, between these bounds (a small container keeps a small log).
constexpr uint64_t kGrowMin = 64 << 10;
constexpr uint64_t kGrowMax = 1 << 20;
constexpr uint8_t kZeros[64 << 10] = {};

struct Frame {
  uint8_t kind = 0;
  uint64_t tx = 0;
  std::string_view path;
  PageID page = 0;
  size_t image_at = 0;  // offset of the image inside the scanned bytes
  size_t length = 0;    // whole frame
};

// frame = kind salt tx pathlen [path page imagelen image] crc
bool ParseFrame(std::span<const uint8_t> b, size_t pos, std::span<const uint8_t, 8> salt,
                uint32_t page_size, Frame* f) {
  const size_t left = b.size() - pos;
  if (left < kFrameHead) return false;
  const uint8_t* p = b.data() + pos;
  if (std::memcmp(p + 1, salt.data(), 8) != 0) return false;
  f->kind = p[0];
  f->tx = Get64(p + 9);
  const size_t n = Get16(p + 17);
  if (f->kind == kPageFrame) {
    if (left < 31 + n) return false;
    if (Get32(p + 27 + n) != page_size) return false;
    f->length = 35 + n + page_size;
    if (left < f->length) return false;
    f->path = {reinterpret_cast<const char*>(p + 19), n};
    f->page = Get64(p + 19 + n);
    f->image_at = pos + 31 + n;
  } else if (f->kind == kCommitKind) {
    if (n != 0 || left < kCommitFrame) return false;
    f->length = kCommitFrame;
  } else {
    return false;
  }
  const size_t body = f->length - 4;
  return Crc32c(std::span<const uint8_t>(p, body)) == Get32(p + body);
}

Bytes HeaderBytes(const Salt& salt, uint32_t page_size) {
  Bytes h(kWalHeader);
  std::memcpy(h.data(), kMagic, 8);
  std::memcpy(h.data() + 8, salt.data(), 8);
  Put32(h.data() + 16, page_size);
  Put32(h.data() + 20, Crc32c(std::span<const uint8_t>(h.data(), 20)));
  return h;
}

void AppendFrameHead(Bytes& out, uint8_t kind, const Salt& salt, uint64_t tx, size_t n) {
  const size_t at = out.size();
  out.resize(at + kFrameHead);
  out[at] = kind;
  std::memcpy(out.data() + at + 1, salt.data(), 8);
  Put64(out.data() + at + 9, tx);
  Put16(out.data() + at + 17, uint16_t(n));
}

void AppendCrc(Bytes& out, size_t frame_start) {
  const uint32_t crc = Crc32c(std::span<const uint8_t>(out).subspan(frame_start));
  const size_t at = out.size();
  out.resize(at + 4);
  Put32(out.data() + at, crc);
}

}  // namespace

Salt NewSalt(const Salt& other) {
  Salt s;
  do {
    tavik::crypto::MustFillRandom(s);
  } while (s == other);
  return s;
}

std::optional<Salt> HeaderSalt(std::span<const uint8_t> h) {
  if (h.size() < kWalHeader || std::memcmp(h.data(), kMagic, 8) != 0 ||
      Crc32c(h.first(20)) != Get32(h.data() + 20)) {
    return std::nullopt;
  }
  Salt s;
  std::copy_n(h.data() + 8, 8, s.begin());
  return s;
}

Result<WalScan> ScanFrames(std::span<const uint8_t> frames, std::span<const uint8_t, 8> salt,
                           uint32_t page_size, bool cut_at_damage) {
  WalScan scan;
  std::vector<std::pair<PageKey, uint64_t>> pending;
  uint64_t p = 0;
  size_t pos = 0;
  Frame f;
  while (ParseFrame(frames, pos, salt, page_size, &f)) {
    if (p != 0 && f.tx != p) pending.clear();
    p = f.tx;
    if (f.kind == kPageFrame) {
      pending.push_back({PageKey{std::string(f.path), f.page}, kWalHeader + f.image_at});
    } else {
      for (auto& e : pending) scan.committed.push_back(std::move(e));
      pending.clear();
      if (scan.first_tx == 0) scan.first_tx = f.tx;
      scan.last_tx = f.tx;
      scan.good_end = kWalHeader + pos + f.length;
      p = 0;
    }
    pos += f.length;
  }
  if (pos >= frames.size()) return scan;
  // A torn tail is what is left of one append: every frame in it belongs to one transaction,
  // newer than the last commit. Valid frames of any other transaction past the damage mean the
  // log was damaged in its middle, and cutting it there would drop acknowledged commits.
  std::set<uint64_t> ids;
  if (p != 0) ids.insert(p);
  scan.tail_end = kWalHeader + pos;
  for (size_t q = pos + 1; q + kFrameHead <= frames.size();) {
    if ((frames[q] == kPageFrame || frames[q] == kCommitKind) &&
        ParseFrame(frames, q, salt, page_size, &f)) {
      ids.insert(f.tx);
      q += f.length;
      scan.tail_end = kWalHeader + q;
    } else {
      ++q;
    }
  }
  if (ids.size() > 1 || (!ids.empty() && *ids.begin() <= scan.last_tx)) {
    if (cut_at_damage) {
      scan.damaged_at = kWalHeader + pos;
      return scan;
    }
    return Errorf("%w: write-ahead log damaged at offset %d with valid frames after it", ErrCorrupt,
                  kWalHeader + pos);
  }
  return scan;
}

Result<std::unique_ptr<Wal>> Wal::Open(Env& env, const std::string& path, uint32_t page_size,
                                       const WalOptions& opt) {
  auto file = env.Open(path, {.create = true, .mode = 0600});
  if (!file.ok()) return file.error();
  std::unique_ptr<Wal> w(new Wal(std::move(*file), page_size, opt.keep));
  w->floor_ = opt.floor;
  auto size = w->file_->Size();
  if (!size.ok()) return size.error();
  if (*size < kWalHeader) {
    if (auto st = w->Reset(opt.new_salt); !st.ok()) return st.error();
  } else if (auto st = w->Recover(*size, opt); !st.ok()) {
    return st.error();
  }
  return w;
}

Status Wal::Recover(uint64_t file_size, const WalOptions& opt) {
  Bytes all(file_size);
  auto n = file_->ReadAt(0, all);
  if (!n.ok()) return n.error();
  all.resize(*n);
  if (all.size() < kWalHeader || std::memcmp(all.data(), kMagic, 8) != 0 ||
      Crc32c(std::span<const uint8_t>(all.data(), 20)) != Get32(all.data() + 20)) {
    if (!opt.header_salt || all.size() < kWalHeader) {
      return Errorf("%w: write-ahead log header is invalid", ErrCorrupt);
    }
    // The frames name their log by its salt too, so a header known to be damaged is rebuilt.
    const Bytes h = HeaderBytes(*opt.header_salt, page_size_);
    if (auto st = file_->WriteAt(0, h); !st.ok()) return st;
    if (auto st = file_->Sync(); !st.ok()) return st;
    std::copy(h.begin(), h.end(), all.begin());
  }
  std::memcpy(salt_.data(), all.data() + 8, 8);
  const uint32_t logged = Get32(all.data() + 16);
  if (logged != page_size_) {
    return Errorf("%w: write-ahead log page size %d, container %d", ErrCorrupt, logged, page_size_);
  }
  auto scan = ScanFrames(std::span<const uint8_t>(all).subspan(kWalHeader),
                         std::span<const uint8_t, 8>(salt_), page_size_, opt.cut_at_damage);
  if (!scan.ok()) return scan.error();
  for (auto& [key, off] : scan->committed) index_[std::move(key)] = off;
  first_tx_ = scan->first_tx;
  last_tx_ = scan->last_tx;
  damaged_at_ = scan->damaged_at;
  size_ = scan->good_end;
  staged_end_ = size_;
  written_end_ = size_;
  if (floor_ > 0) {
    // The file keeps its recorded length; the frames of the torn tail are zeroed instead.
    written_end_ = std::max<uint64_t>(file_size, size_);
    if (scan->tail_end > size_) {
      Bytes zeros(scan->tail_end - size_);
      if (auto st = file_->WriteAt(size_, zeros); !st.ok()) return st;
    }
    return {};
  }
  // Ids after a crash start again at lastTx + 1, so frames of a torn transaction must not stay
  // behind the good end where a later, shorter one with the same id and salt could meet them.
  // The cut of a torn tail needs no flush of its own: until the next append's flush makes it
  // durable, a crash only brings back the same tail, which the next recovery cuts again. A cut
  // at damage is flushed: brought back, the damage and the commits after it would refuse the
  // next open that recovery said it had mended.
  if (size_ < file_size) {
    if (auto st = file_->Truncate(size_); !st.ok()) return st;
    if (damaged_at_ != 0) return file_->Sync();
  }
  return {};
}

Status Wal::Append(uint64_t tx, std::span<const WalImage> images,
                   const std::function<Status()>& durable) {
  auto p = Stage(tx, images);
  Status st = p.ok() ? Flush() : Status(p.error());
  if (st.ok() && durable) st = durable();
  if (!st.ok()) {
    (void)CutBack(size_);
    return st;
  }
  std::vector<const PageKey*> keys;
  keys.reserve(images.size());
  for (const WalImage& im : images) keys.push_back(im.key);
  Publish(*p, keys);
  return {};
}

Result<Wal::Pending> Wal::Stage(uint64_t tx, std::span<const WalImage> images) {
  // Frame heads and checksums go into one small buffer; the images are written from where
  // they lie, all in one positional write.
  size_t meta_size = kCommitFrame;
  for (const auto& [key, image] : images) meta_size += 31 + key->path.size() + 4;
  Bytes meta;
  meta.reserve(meta_size);
  std::vector<std::span<const uint8_t>> pieces;
  pieces.reserve(3 * images.size() + 1);
  Pending p;
  p.tx = tx;
  std::vector<uint64_t>& offsets = p.offsets;
  offsets.reserve(images.size());
  uint64_t at = staged_end_;
  for (const auto& [key, image] : images) {
    const size_t start = meta.size();
    AppendFrameHead(meta, kPageFrame, salt_, tx, key->path.size());
    meta.insert(meta.end(), key->path.begin(), key->path.end());
    uint8_t num[12];
    Put64(num, key->page);
    Put32(num + 8, uint32_t(image.size()));
    meta.insert(meta.end(), num, num + 12);
    const size_t head = meta.size() - start;
    uint32_t crc = Crc32c(std::span<const uint8_t>(meta).subspan(start));
    crc = Crc32c(crc, image);
    meta.resize(meta.size() + 4);
    Put32(meta.data() + meta.size() - 4, crc);
    pieces.push_back(std::span<const uint8_t>(meta.data() + start, head));
    pieces.push_back(image);
    pieces.push_back(std::span<const uint8_t>(meta.data() + meta.size() - 4, 4));
    offsets.push_back(at + head);
    at += head + image.size() + 4;
  }
  const size_t commit_at = meta.size();
  AppendFrameHead(meta, kCommitKind, salt_, tx, 0);
  AppendCrc(meta, commit_at);
  pieces.push_back(std::span<const uint8_t>(meta.data() + commit_at, kCommitFrame));
  at += kCommitFrame;
  // Past the written region the same write carries zeros up to the region's new end, and the
  // flush that covers the frames makes both durable. The zeros end a recovery's scan like the
  // end of the file.
  uint64_t end = written_end_;
  if (at > end) {
    const uint64_t grow = std::clamp(written_end_, kGrowMin, kGrowMax);
    end = (at + grow - 1) / grow * grow;
    for (uint64_t pad = end - at; pad > 0;) {
      const uint64_t n = std::min<uint64_t>(pad, sizeof(kZeros));
      pieces.push_back(std::span<const uint8_t>(kZeros, n));
      pad -= n;
    }
  }
  if (auto st = file_->WriteAtV(staged_end_, pieces); !st.ok()) return st.error();
  staged_end_ = at;
  written_end_ = end;
  p.end = at;
  return p;
}

Status Wal::CutBack(uint64_t end) {
  // Below the recorded length the staged frames are zeroed: the file keeps that length.
  const uint64_t keep = std::max(end, floor_);
  if (keep > end && staged_end_ > end) {
    Bytes zeros(std::min(keep, staged_end_) - end);
    if (auto st = file_->WriteAt(end, zeros); !st.ok()) return st;
  }
  staged_end_ = end;
  written_end_ = keep;
  if (auto st = file_->Truncate(keep); !st.ok()) return st;
  return file_->Sync();
}

void Wal::Publish(const Pending& p, std::span<const PageKey* const> keys) {
  size_ = p.end;
  if (first_tx_ == 0) first_tx_ = p.tx;
  for (size_t i = 0; i < keys.size(); ++i) {
    const PageKey& key = *keys[i];
    if (auto it = index_.find(key); it != index_.end()) {
      it->second = p.offsets[i];
    } else {
      index_.emplace(key, p.offsets[i]);
    }
  }
  last_tx_ = p.tx;
}

Status Wal::Trim() {
  const uint64_t keep = std::max(staged_end_, floor_);
  if (written_end_ <= keep) return {};
  if (auto st = file_->Truncate(keep); !st.ok()) return st;
  written_end_ = keep;
  return {};
}

Result<Bytes> Wal::Read(uint64_t offset) {
  Bytes page(page_size_);
  auto n = file_->ReadAt(offset, page);
  if (!n.ok()) return Errorf("write-ahead log read: %w", n.error());
  if (*n != page.size()) return Errorf("write-ahead log read: %w", Error("unexpected EOF"));
  return page;
}

Status Wal::Reset(std::optional<Salt> salt) {
  // A new salt keeps every frame of the old log out of the new one, also when a crash leaves
  // the new header in front of old frames; so the old frames may stay to be overwritten, and
  // the cut that follows the durable header needs no flush of its own (the next append's flush
  // makes it durable).
  const Salt next = salt ? *salt : NewSalt(salt_);
  const Bytes h = HeaderBytes(next, page_size_);
  if (auto st = file_->WriteAt(0, h); !st.ok()) return st;
  if (auto st = file_->Sync(); !st.ok()) return st;
  auto length = file_->Size();
  if (!length.ok()) return length.error();
  const uint64_t keep = std::max<uint64_t>(std::min(*length, keep_), kWalHeader);
  if (*length > keep) {
    if (auto st = file_->Truncate(keep); !st.ok()) return st;
  }
  salt_ = next;
  floor_ = 0;
  size_ = kWalHeader;
  staged_end_ = kWalHeader;
  written_end_ = keep;
  first_tx_ = 0;
  index_.clear();
  return {};
}

Status Wal::WriteHeader(const Salt& salt) {
  const Bytes h = HeaderBytes(salt, page_size_);
  if (auto st = file_->WriteAt(0, h); !st.ok()) return st;
  return file_->Sync();
}

void Wal::Restart(const Salt& salt) {
  salt_ = salt;
  floor_ = 0;
  size_ = kWalHeader;
  staged_end_ = kWalHeader;
  written_end_ = std::max<uint64_t>(std::min(written_end_, keep_), kWalHeader);
  first_tx_ = 0;
  index_.clear();
}

Status Wal::CutKept() {
  auto length = file_->Size();
  if (!length.ok()) return length.error();
  if (*length > written_end_) return file_->Truncate(written_end_);
  return {};
}

}  // namespace kovra::storage

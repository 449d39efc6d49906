// Reading a backup back: chunks, gzip, tar; verifying and restoring.
#include "kovra/backup/restore.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "base/format.h"
#include "crypto/aead.h"
#include "crypto/digest.h"
#include "crypto/secure.h"
#include "kovra/backup/isal.h"
#include "kovra/backup/stream.h"
#include "kovra/keys/keys.h"
#include "kovra/storage/info.h"
#include "kovra/storage/store.h"

namespace kovra::backup {
namespace {

using tavik::base::Errorf;

constexpr size_t kMaxHeader = 64 << 10;
constexpr uint64_t kMaxInfo = 1 << 20;
constexpr uint64_t kMaxPax = 64 << 10;

uint64_t LE(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// Reads until `buf` is full or the backup ends; how many bytes came.
Outcome<size_t> ReadFull(const Reader& in, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = in(buf.subspan(got));
    if (!n) return n.error();
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

// The tar archive inside, fed in pieces as they are inflated.
class TarReader {
 public:
  explicit TarReader(FileSink& sink) : sink_(sink) {}

  Status Feed(std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
      if (state_ == kData) {
        const size_t n = size_t(std::min<uint64_t>(left_, bytes.size()));
        if (pax_) {
          pax_text_.append(reinterpret_cast<const char*>(bytes.data()), n);
        } else if (auto st = sink_.Write(bytes.first(n)); !st) {
          return st;
        }
        bytes = bytes.subspan(n);
        left_ -= n;
        if (left_ == 0) {
          if (auto st = EndEntry(); !st) return st;
        }
        continue;
      }
      if (state_ == kPad) {
        const size_t n = size_t(std::min<uint64_t>(left_, bytes.size()));
        bytes = bytes.subspan(n);
        left_ -= n;
        if (left_ == 0) state_ = kHeader;
        continue;
      }
      const size_t n = std::min(bytes.size(), 512 - block_.size());
      block_.append(reinterpret_cast<const char*>(bytes.data()), n);
      bytes = bytes.subspan(n);
      if (block_.size() < 512) continue;
      const std::string block = std::exchange(block_, "");
      if (state_ == kEnd) {
        if (block.find_first_not_of('\0') != std::string::npos) {
          return Error("the archive goes on after its end");
        }
        continue;
      }
      if (auto st = Header(block); !st) return st;
    }
    return {};
  }

  Status Finish() const {
    if (state_ != kEnd || !block_.empty()) return Error("the archive ends before its end marker");
    if (!seen_info_) return Errorf("the archive holds no %s", storage::kInfoFile);
    return {};
  }

 private:
  enum State { kHeader, kData, kPad, kEnd };

  static std::string Field(const std::string& h, size_t at, size_t n) {
    std::string f = h.substr(at, n);
    return f.substr(0, f.find('\0'));
  }

  static Outcome<uint64_t> Number(const std::string& h, size_t at, size_t n) {
    if (static_cast<uint8_t>(h[at]) == 0x80) {
      uint64_t v = 0;
      for (size_t i = at + 1; i < at + n; ++i) {
        if (v >> 56) return Error("a tar number is too large");
        v = v << 8 | static_cast<uint8_t>(h[i]);
      }
      return v;
    }
    uint64_t v = 0;
    bool any = false;
    for (size_t i = at; i < at + n; ++i) {
      const char c = h[i];
      if (c == '\0' || c == ' ') {
        if (any) break;
        continue;
      }
      if (c < '0' || c > '7' || (v >> 60)) return Error("a tar number is not octal");
      v = v * 8 + uint64_t(c - '0');
      any = true;
    }
    return v;
  }

  Status Header(const std::string& h) {
    if (h.find_first_not_of('\0') == std::string::npos) {
      state_ = kEnd;
      return {};
    }
    unsigned sum = 8 * ' ';
    for (size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? 0 : uint8_t(h[i]);
    auto want = Number(h, 148, 8);
    if (!want || *want != sum) return Error("a tar header's checksum does not match");
    if (Field(h, 257, 6) != "ustar") return Error("a tar header is not in the ustar form");
    auto size = Number(h, 124, 12);
    if (!size) return size.error();
    const char type = h[156];
    if (type == 'x') {
      if (*size > kMaxPax) return Error("a pax record is too large");
      pax_ = true;
      pax_text_.clear();
      return StartData(*size);
    }
    if (type != '0' && type != '\0') {
      return Errorf("the archive holds an entry of type %q, not a regular file",
                    std::string(1, type));
    }
    std::string name = Field(h, 0, 100);
    if (const std::string prefix = Field(h, 345, 155); !prefix.empty()) name = prefix + "/" + name;
    if (!pax_path_.empty()) name = std::exchange(pax_path_, "");
    if (!seen_info_) {
      if (name != storage::kInfoFile) {
        return Errorf("the archive begins with %q, not %s", name, storage::kInfoFile);
      }
      if (*size > kMaxInfo) return Errorf("%s is too large", storage::kInfoFile);
      seen_info_ = true;
    } else if (auto st = storage::Store::ValidPath(name); !st) {
      return Errorf("the archive holds %q, which is not a data file of a container", name);
    }
    if (!names_.insert(name).second) return Errorf("the archive holds %q twice", name);
    if (auto st = sink_.Begin(name, *size); !st) return st;
    return StartData(*size);
  }

  Status StartData(uint64_t size) {
    left_ = size;
    pad_ = (512 - size % 512) % 512;
    state_ = kData;
    return size == 0 ? EndEntry() : Status();
  }

  Status EndEntry() {
    if (pax_) {
      pax_ = false;
      // "<len> path=<name>\n" records; only the path is used.
      for (size_t at = 0; at < pax_text_.size();) {
        const size_t sp = pax_text_.find(' ', at);
        if (sp == std::string::npos || sp == at) return Error("a pax record is malformed");
        // Decimal digits only: a sign or a wrapped length would step back to an earlier
        // record and read the same records for ever.
        uint64_t len = 0;
        for (size_t i = at; i < sp; ++i) {
          const char c = pax_text_[i];
          if (c < '0' || c > '9' || len > kMaxPax) return Error("a pax record is malformed");
          len = len * 10 + uint64_t(c - '0');
        }
        if (len <= sp - at + 1 || len > pax_text_.size() - at || pax_text_[at + len - 1] != '\n') {
          return Error("a pax record is malformed");
        }
        const std::string kv = pax_text_.substr(sp + 1, at + len - sp - 2);
        if (kv.starts_with("path=")) pax_path_ = kv.substr(5);
        at += len;
      }
    } else if (auto st = sink_.End(); !st) {
      return st;
    }
    left_ = pad_;
    state_ = pad_ == 0 ? kHeader : kPad;
    return {};
  }

  FileSink& sink_;
  State state_ = kHeader;
  std::string block_;
  uint64_t left_ = 0, pad_ = 0;
  bool pax_ = false;
  std::string pax_text_, pax_path_;
  bool seen_info_ = false;
  std::set<std::string> names_;
};

// The gzip stream inside the chunks, inflated by ISA-L's inflate, several times zlib's speed;
// it checks the trailer's CRC-32 and length itself.
class Inflater {
 public:
  explicit Inflater(TarReader& tar)
      : tar_(tar), s_(std::make_unique<inflate_state>()), isal_(Isal()) {
    if (!isal_.ok()) return;
    (*isal_)->inflate_init(s_.get());
    s_->crc_flag = ISAL_GZIP;
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  Status Feed(std::span<const uint8_t> in) {
    if (!isal_.ok()) return isal_.error();
    if (in.empty()) return {};
    if (ended_) return Error("data after the end of the compressed stream");
    // The header's flags, which the inflater does not check: reserved bits must be clear.
    for (size_t i = 0; seen_ < 4 && i < in.size(); ++i, ++seen_) {
      if (seen_ == 3 && (in[i] & 0xe0) != 0) {
        return Error("the compressed stream is damaged (unknown header flags set)");
      }
    }
    s_->next_in = const_cast<uint8_t*>(in.data());
    s_->avail_in = static_cast<uint32_t>(in.size());
    if (auto st = Drain(); !st) return st;
    if (ended_ && s_->avail_in > 0) return Error("data after the end of the compressed stream");
    return {};
  }

  Status Finish() {
    if (!isal_.ok()) return isal_.error();
    // Output held back for lack of room.
    s_->next_in = nullptr;
    s_->avail_in = 0;
    if (auto st = Drain(); !st) return st;
    if (!ended_) return Error("the compressed stream ends early");
    return tar_.Finish();
  }

 private:
  // Inflates what input there is, handing the output on, until it needs more input or ends.
  Status Drain() {
    while (!ended_) {
      const uint32_t in_before = s_->avail_in;
      s_->next_out = out_.data();
      s_->avail_out = static_cast<uint32_t>(out_.size());
      const int rc = (*isal_)->inflate(s_.get());
      if (rc < 0) return Errorf("the compressed stream is damaged (%s)", Why(rc));
      const size_t n = out_.size() - s_->avail_out;
      if (auto st = tar_.Feed(std::span<const uint8_t>(out_.data(), n)); !st) return st;
      if (s_->block_state == ISAL_BLOCK_FINISH) ended_ = true;
      if (s_->avail_out == 0) continue;  // more output may be waiting
      if (s_->avail_in == 0) break;      // it needs more input
      if (n == 0 && s_->avail_in == in_before) {
        return Error("the compressed stream is damaged (inflate error)");
      }
    }
    return {};
  }

  static const char* Why(int rc) {
    switch (rc) {
      case ISAL_INVALID_BLOCK: return "invalid block";
      case ISAL_INVALID_SYMBOL: return "invalid code";
      case ISAL_INVALID_LOOKBACK: return "invalid distance too far back";
      case ISAL_INVALID_WRAPPER: return "incorrect header";
      case ISAL_UNSUPPORTED_METHOD: return "unknown compression method";
      case ISAL_INCORRECT_CHECKSUM: return "incorrect data check";
      default: return "inflate error";
    }
  }

  TarReader& tar_;
  std::unique_ptr<inflate_state> s_;  // large: on the heap
  const tavik::base::Result<const IsalApi*> isal_;
  size_t seen_ = 0;                   // header bytes looked at
  bool ended_ = false;
  // Large output steps keep the per-call cost small.
  std::vector<uint8_t> out_ = std::vector<uint8_t>(1 << 20);
};

// Wipes a key when it goes out of scope.
struct WipedBytes {
  storage::Bytes bytes;
  ~WipedBytes() { tavik::crypto::Wipe(bytes); }
};

// The file sink of a verify: counts what each file holds.
class Lister final : public FileSink {
 public:
  explicit Lister(std::vector<std::pair<std::string, uint64_t>>& files) : files_(files) {}
  Status Begin(const std::string& name, uint64_t size) override {
    files_.emplace_back(name, size);
    got_ = 0;
    return {};
  }
  Status Write(std::span<const uint8_t> b) override {
    got_ += b.size();
    return {};
  }
  Status End() override { return {}; }

 private:
  std::vector<std::pair<std::string, uint64_t>>& files_;
  uint64_t got_ = 0;
};

// Runs tasks in order on a thread of its own, a bounded number behind the caller; the first
// failure drops the tasks after it and is what every later call returns.
class Behind {
 public:
  explicit Behind(size_t limit) : limit_(limit) {
    thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
  }
  ~Behind() {
    {
      std::lock_guard l(mu_);
      tasks_.clear();
    }
    thread_.request_stop();
    cv_.notify_all();
  }
  Behind(const Behind&) = delete;
  Behind& operator=(const Behind&) = delete;

  Status Post(std::function<Status()> task) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return tasks_.size() < limit_ || !failed_.ok(); });
    if (!failed_.ok()) return failed_;
    tasks_.push_back(std::move(task));
    cv_.notify_all();
    return {};
  }
  // Waits for every task posted.
  Status Finish() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return (tasks_.empty() && !busy_) || !failed_.ok(); });
    return failed_;
  }

 private:
  void Run(std::stop_token stop) {
    for (;;) {
      std::function<Status()> task;
      {
        std::unique_lock l(mu_);
        if (!cv_.wait(l, stop, [&] { return !tasks_.empty(); })) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
        busy_ = true;
      }
      Status st = task();
      {
        std::lock_guard l(mu_);
        busy_ = false;
        if (!st.ok() && failed_.ok()) {
          failed_ = std::move(st);
          tasks_.clear();
        }
      }
      cv_.notify_all();
    }
  }

  const size_t limit_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::function<Status()>> tasks_;
  bool busy_ = false;
  Status failed_;
  std::jthread thread_;  // last: stopped and joined before the rest goes
};

// The file sink of a restore: every file made in `root`, flushed, its directories recorded.
// Files are written behind the caller in 1 MiB pieces while it inflates the next, on two
// threads taking turns, so that the disk always has a write queued behind the one it does; each
// file is flushed once, after its last piece. Written past the page cache, a piece is on the disk when
// its write returns; flushes along the way only stalled the writes behind them (a restore of a
// 2 GB container took 20-30% longer with one every 16 MiB).
class Writer final : public FileSink {
 public:
  Writer(storage::Env& env, std::string root, std::vector<std::pair<std::string, uint64_t>>& files)
      : env_(env), root_(std::move(root)), files_(files) {
    dirs_.insert(root_);
  }
  Status Begin(const std::string& name, uint64_t size) override {
    files_.emplace_back(name, size);
    // The names were checked: relative, clean, no "..".
    std::string dir = root_;
    for (size_t slash = name.find('/'); slash != std::string::npos;
         slash = name.find('/', slash + 1)) {
      dir = root_ + "/" + name.substr(0, slash);
      if (dirs_.insert(dir).second) {
        auto k = env_.Lstat(dir);
        if (!k.ok()) return k.error();
        if (k->kind == storage::FileKind::kMissing) {
          if (auto st = env_.MakeDir(dir, 0700); !st.ok()) return st;
        } else if (k->kind != storage::FileKind::kDir) {
          return storage::PathError("restore", dir, ENOTDIR);
        }
      }
    }
    auto f = env_.Open(root_ + "/" + name, {.create = true,
                                            .exclusive = true,
                                            .no_follow = true,
                                            .direct = true,
                                            .mode = 0600});
    if (!f.ok()) return f.error();
    file_ = std::shared_ptr<storage::File>(std::move(*f));
    at_ = 0;
    // Room for the whole file at once: the two lanes then write into it side by side (writes
    // that each grew the file would take turns), and a full disk fails the restore here.
    return file_->Allocate(size);
  }
  Status Write(std::span<const uint8_t> b) override {
    while (!b.empty()) {
      const size_t n = std::min(b.size(), kPiece - piece_->size);
      std::memcpy(piece_->data.get() + piece_->size, b.data(), n);
      piece_->size += n;
      b = b.subspan(n);
      if (piece_->size == kPiece) {
        if (auto st = Send(); !st.ok()) return st;
      }
    }
    return {};
  }
  Status End() override {
    if (auto st = Send(); !st.ok()) return st;
    // Flushed once both lanes have written all of it; the next file's pieces go on meanwhile.
    if (auto st = Finish(); !st.ok()) return st;
    return lanes_[0].Post([file = std::move(file_)] { return file->Sync(); });
  }
  // Waits for the files, then makes every directory's entries durable, deepest first.
  Status SyncDirs() {
    if (auto st = Finish(); !st.ok()) return st;
    for (auto it = dirs_.rbegin(); it != dirs_.rend(); ++it) {
      if (auto st = env_.SyncDir(*it); !st.ok()) return st;
    }
    return {};
  }

 private:
  static constexpr size_t kPiece = 1 << 20;  // a multiple of storage::kDirectBlock
  // Room for one piece, aligned for direct writes.
  struct Room {
    std::unique_ptr<uint8_t[], decltype(&std::free)> data{nullptr, &std::free};
    size_t size = 0;
  };
  using Piece = std::shared_ptr<Room>;

  // Hands the bytes gathered so far to the thread behind. Files are written past the page
  // cache, whose copy cost a restore as much as all the rest; a direct write's length is whole
  // blocks, so the last piece of a file is padded with zeros and the file cut back after it.
  Status Send() {
    if (piece_->size == 0) return {};
    const uint64_t at = at_;
    const size_t n = piece_->size;
    at_ += n;
    const size_t padded = (n + storage::kDirectBlock - 1) / storage::kDirectBlock *
                          storage::kDirectBlock;
    std::memset(piece_->data.get() + n, 0, padded - n);
    Piece p = std::exchange(piece_, NewPiece());
    return lanes_[sent_++ % 2].Post([this, file = file_, p, at, n, padded]() -> Status {
      Status st = file->WriteAt(at, std::span<const uint8_t>(p->data.get(), padded));
      if (st.ok() && padded != n) st = file->Truncate(at + n);
      p->size = 0;
      std::lock_guard l(spare_mu_);
      spare_.push_back(p);
      return st;
    });
  }
  Status Finish() {
    Status first = lanes_[0].Finish();
    Status second = lanes_[1].Finish();
    return first.ok() ? second : first;
  }
  Piece NewPiece() {
    {
      std::lock_guard l(spare_mu_);
      if (!spare_.empty()) {
        Piece p = std::move(spare_.back());
        spare_.pop_back();
        return p;
      }
    }
    auto p = std::make_shared<Room>();
    p->data.reset(static_cast<uint8_t*>(std::aligned_alloc(storage::kDirectBlock, kPiece)));
    if (p->data == nullptr) throw std::bad_alloc();
    return p;
  }

  storage::Env& env_;
  std::string root_;
  std::vector<std::pair<std::string, uint64_t>>& files_;
  std::set<std::string> dirs_;
  std::shared_ptr<storage::File> file_;
  uint64_t at_ = 0;
  std::mutex spare_mu_;
  std::vector<Piece> spare_;
  Piece piece_ = NewPiece();
  uint64_t sent_ = 0;  // pieces handed to the lanes
  // Last: their threads are done with the rest before it goes.
  Behind lanes_[2] = {Behind(2), Behind(2)};
};

Reader FileReader(storage::File& f) {
  auto at = std::make_shared<uint64_t>(0);
  return [&f, at](std::span<uint8_t> buf) -> Outcome<size_t> {
    auto n = f.ReadAt(*at, buf);
    if (!n.ok()) return n.error();
    *at += *n;
    return *n;
  };
}

}  // namespace

Outcome<Prefix> ReadPrefix(const Reader& in) {
  uint8_t lead[12];
  auto got = ReadFull(in, lead);
  if (!got) return got.error();
  if (*got < sizeof lead || std::memcmp(lead, kMagic.data(), kMagic.size()) != 0) {
    return Error("not a Kovra backup (its first bytes are not the backup's mark)");
  }
  const uint64_t n = LE(lead + 8, 4);
  if (n == 0 || n > kMaxHeader) return Error("the backup's header has an impossible length");
  Prefix p;
  p.bytes.assign(reinterpret_cast<const char*>(lead), sizeof lead);
  p.bytes.resize(12 + n);
  got = ReadFull(in, std::span<uint8_t>(reinterpret_cast<uint8_t*>(p.bytes.data()) + 12, n));
  if (!got) return got.error();
  if (*got < n) return Error("the backup is truncated inside its header");

  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(std::string_view(p.bytes).substr(12), ec);
  const boost::json::object* o = ec ? nullptr : v.if_object();
  if (o == nullptr) return Error("the backup's header is not a JSON object");
  auto num = [&](const char* k) -> std::optional<int64_t> {
    const boost::json::value* x = o->if_contains(k);
    if (x == nullptr || !x->is_int64()) return std::nullopt;
    return x->as_int64();
  };
  auto text = [&](const char* k) -> std::optional<std::string> {
    const boost::json::value* x = o->if_contains(k);
    if (x == nullptr || !x->is_string()) return std::nullopt;
    return std::string(x->as_string());
  };
  const auto format = num("format");
  if (!format || *format != 1) return Error("the backup's format is not one this program reads");
  const auto created = text("created"), salt = text("kdf_salt"), chk = text("check");
  const auto mem = num("kdf_memory"), time = num("kdf_time"), threads = num("kdf_threads");
  const boost::json::value* enc = o->if_contains("source_encrypted");
  if (!created || !salt || !chk || !mem || !time || !threads || enc == nullptr ||
      !enc->is_bool()) {
    return Error("the backup's header lacks a member");
  }
  p.header.created = *created;
  p.header.source_encrypted = enc->as_bool();
  auto k = keys::StoredKDF(*salt, *mem, *time, *threads);
  if (!k) return k.error();
  p.kdf = std::move(*k);
  auto c = keys::Unbase64(*chk);
  if (!c || c->size() != kNonce + kTag) return Error("the backup's key check is malformed");
  p.check = std::move(*c);
  return p;
}

Status CheckKey(const Prefix& prefix, std::span<const uint8_t> key) {
  const std::span<const uint8_t> check_label(reinterpret_cast<const uint8_t*>(kCheckLabel.data()),
                                             kCheckLabel.size());
  if (key.size() != tavik::crypto::kAeadKeySize ||
      !tavik::crypto::Open(tavik::crypto::AeadKey(key.data(), tavik::crypto::kAeadKeySize),
                           prefix.check, check_label, {})) {
    return Error("wrong passphrase for this backup (or its header was changed)");
  }
  return {};
}

namespace {

// One chunk, authenticated and opened, or the error that ends the stream there.
struct Opened {
  std::vector<uint8_t> plain;
  bool final = false;
  Status error;
};

// Reads and opens the chunks on a thread of its own, a few ahead of the caller, who inflates
// them meanwhile. Chunks come out in order; the first error is the last thing that comes.
class ChunkOpener {
 public:
  ChunkOpener(const Reader& in, std::span<const uint8_t> key, const tavik::crypto::Sha256Digest& d)
      : in_(in), key_(key.data(), tavik::crypto::kAeadKeySize), digest_(d) {
    thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
  }
  ~ChunkOpener() {
    thread_.request_stop();
    cv_.notify_all();
  }
  ChunkOpener(const ChunkOpener&) = delete;
  ChunkOpener& operator=(const ChunkOpener&) = delete;

  Opened Next() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return !ready_.empty(); });
    Opened o = std::move(ready_.front());
    ready_.pop_front();
    cv_.notify_all();
    return o;
  }
  // Gives a chunk's room back for a later chunk.
  void Recycle(std::vector<uint8_t> plain) {
    std::lock_guard l(mu_);
    spare_.push_back(std::move(plain));
  }

 private:
  static constexpr size_t kAhead = 4;

  void Run(std::stop_token stop) {
    std::vector<uint8_t> record;
    for (uint64_t index = 0;; ++index) {
      Opened o;
      {
        std::unique_lock l(mu_);
        if (!cv_.wait(l, stop, [&] { return ready_.size() < kAhead; })) return;
        if (!spare_.empty()) {
          o.plain = std::move(spare_.back());
          spare_.pop_back();
        }
      }
      o.error = Open(index, record, o);
      const bool last = !o.error.ok() || o.final;
      {
        std::lock_guard l(mu_);
        ready_.push_back(std::move(o));
      }
      cv_.notify_all();
      if (last) return;
    }
  }

  Status Open(uint64_t index, std::vector<uint8_t>& record, Opened& o) {
    uint8_t len_bytes[4];
    auto more = ReadFull(in_, len_bytes);
    if (!more) return more.error();
    if (*more == 0) {
      return Errorf("the backup is truncated: it ends after chunk %d without its final chunk",
                    index);
    }
    if (*more < sizeof len_bytes) return Errorf("the backup is truncated inside chunk %d", index);
    const uint64_t len = LE(len_bytes, 4);
    if (len < kNonce + kTag || len > kNonce + kChunkSize + kTag) {
      return Errorf("chunk %d has an impossible length", index);
    }
    // Grown to the largest chunk seen: a small backup never needs a whole chunk's room.
    if (record.size() < len) record.resize(len);
    auto full = ReadFull(in_, std::span<uint8_t>(record.data(), len));
    if (!full) return full.error();
    if (*full < len) return Errorf("the backup is truncated inside chunk %d", index);
    const size_t plain_len = len - kNonce - kTag;
    o.plain.resize(plain_len);
    // Every chunk but the final one is whole, so a short one can only be the final one.
    const bool whole = plain_len == kChunkSize;
    bool opened = false;
    for (bool f : {!whole, whole}) {
      const auto ad = ChunkAD(digest_, index, f);
      if (tavik::crypto::Open(key_, std::span<const uint8_t>(record.data(), len), ad,
                              std::span<uint8_t>(o.plain.data(), plain_len))) {
        o.final = f;
        opened = true;
        break;
      }
    }
    if (!opened) {
      return Errorf("chunk %d fails authentication: the backup was changed, or its chunks "
                    "reordered",
                    index);
    }
    if (!o.final && !whole) return Errorf("chunk %d is short", index);
    if (o.final) {
      uint8_t extra;
      auto after = ReadFull(in_, std::span<uint8_t>(&extra, 1));
      if (!after) return after.error();
      if (*after > 0) return Error("the backup goes on after its final chunk");
    }
    return {};
  }

  const Reader& in_;
  const tavik::crypto::AeadKey key_;
  const tavik::crypto::Sha256Digest digest_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Opened> ready_;
  std::vector<std::vector<uint8_t>> spare_;
  std::jthread thread_;  // last: stopped and joined before the rest goes
};

}  // namespace

Status ReadChunks(const Reader& in, const Prefix& prefix, std::span<const uint8_t> key,
                  FileSink& sink) {
  if (key.size() != tavik::crypto::kAeadKeySize) return Error("chacha20poly1305: bad key length");
  TarReader tar(sink);
  Inflater gz(tar);
  std::optional<ChunkOpener> chunks;
  try {
    chunks.emplace(in, key, tavik::crypto::Sha256Of(prefix.bytes));
  } catch (const std::system_error& e) {
    return Errorf("reading the backup: %s", e.what());
  }
  for (;;) {
    Opened o = chunks->Next();
    if (!o.error.ok()) return o.error;
    if (auto st = gz.Feed(o.plain); !st) return st;
    if (o.final) break;
    chunks->Recycle(std::move(o.plain));
  }
  return gz.Finish();
}

Outcome<Header> Read(const Reader& in, std::string_view passphrase, FileSink& sink) {
  auto prefix = ReadPrefix(in);
  if (!prefix) return prefix.error();
  WipedBytes key;
  {
    auto k = keys::FromPassphrase(passphrase, prefix->kdf);
    if (!k) return k.error();
    key.bytes = std::move(*k);
  }
  if (auto st = CheckKey(*prefix, key.bytes); !st) return st.error();
  if (auto st = ReadChunks(in, *prefix, key.bytes, sink); !st) return st.error();
  return std::move(prefix->header);
}

Outcome<Contents> VerifyFile(storage::Env& env, const std::string& path,
                             std::string_view passphrase) {
  auto f = env.Open(path, {.read_only = true});
  if (!f.ok()) return f.error();
  Contents c;
  Lister sink(c.files);
  auto h = Read(FileReader(**f), passphrase, sink);
  if (!h) return Errorf("backup %s: %w", path, h.error());
  c.header = std::move(*h);
  return c;
}

Outcome<Contents> RestoreFile(storage::Env& env, const std::string& path,
                              const std::string& container, std::string_view passphrase) {
  auto there = env.Lstat(container);
  if (!there.ok()) return there.error();
  if (there->kind != storage::FileKind::kMissing) {
    return storage::PathError("restore", container, EEXIST);
  }
  auto f = env.Open(path, {.read_only = true});
  if (!f.ok()) return f.error();
  const std::string tmp = container + ".restoring";
  if (auto st = env.MakeDir(tmp, 0700); !st.ok()) {
    return Errorf("%w (a restore that was interrupted leaves it; remove it and try again)",
                  st.error());
  }
  Contents c;
  Outcome<Header> h = Error("not read");
  Status st;
  try {
    Writer sink(env, tmp, c.files);
    h = Read(FileReader(**f), passphrase, sink);
    st = h ? sink.SyncDirs() : Status(Errorf("backup %s: %w", path, h.error()));
  } catch (const std::system_error& e) {
    st = Errorf("restore %s: %s", container, e.what());
  }
  if (st.ok()) {
    // Checked again just before: a restore never replaces what appeared meanwhile.
    auto again = env.Lstat(container);
    if (!again.ok()) {
      st = again.error();
    } else if (again->kind != storage::FileKind::kMissing) {
      st = storage::PathError("restore", container, EEXIST);
    }
  }
  if (st.ok()) st = env.Rename(tmp, container);
  if (!st.ok()) {
    (void)storage::RemoveTree(env, tmp);
    return st.error();
  }
  if (auto s = env.SyncDir(storage::ParentDir(container)); !s.ok()) return s.error();
  c.header = std::move(*h);
  return c;
}

}  // namespace kovra::backup

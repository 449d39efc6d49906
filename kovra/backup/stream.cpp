// The layers of a backup stream: sealed chunks, gzip, tar.
#include "kovra/backup/stream.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <system_error>

#include "base/cpus.h"
#include "base/format.h"
#include "crypto/aead.h"
#include "crypto/digest.h"
#include "crypto/random.h"
#include "crypto/secure.h"
#include "kovra/backup/isal.h"
#include "kovra/keys/keys.h"

namespace kovra::backup {
namespace {

using tavik::base::Errorf;
namespace crypto = tavik::crypto;

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

void PutLE(uint8_t* p, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

Error KeyLength() { return Error("chacha20poly1305: bad key length"); }

}  // namespace

Outcome<std::string> Check(std::span<const uint8_t> key) {
  if (key.size() != crypto::kAeadKeySize) return KeyLength();
  std::array<uint8_t, crypto::kAeadOverhead> out{};
  crypto::Seal(crypto::AeadKey(key.data(), crypto::kAeadKeySize), {}, Bytes(kCheckLabel), out);
  return keys::Base64(out);
}

std::array<uint8_t, 57> ChunkAD(std::span<const uint8_t, 32> prefix_digest, uint64_t index,
                                bool final) {
  std::array<uint8_t, 57> ad{};
  std::memcpy(ad.data(), kChunkLabel.data(), 16);
  std::memcpy(ad.data() + 16, prefix_digest.data(), 32);
  PutLE(ad.data() + 48, index, 8);
  ad[56] = final ? 1 : 0;
  return ad;
}

SealWriter::SealWriter(Sink dest, std::span<const uint8_t> key, std::string_view prefix)
    : dest_(std::move(dest)) {
  std::copy_n(key.begin(), std::min(key.size(), key_.size()), key_.begin());
  digest_ = crypto::Sha256Of(prefix);
  buf_.reserve(kChunkSize);
}

SealWriter::~SealWriter() {
  crypto::Wipe(key_);
  crypto::Wipe(std::span<char>(buf_));
}

Status SealWriter::Write(std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    if (buf_.size() == kChunkSize) {
      if (auto st = Flush(false); !st) return st;
    }
    const size_t n = std::min(bytes.size(), kChunkSize - buf_.size());
    buf_.append(reinterpret_cast<const char*>(bytes.data()), n);
    bytes = bytes.subspan(n);
  }
  return {};
}

Status SealWriter::Flush(bool final) {
  std::string& sealed = sealed_;
  sealed.resize(buf_.size() + crypto::kAeadOverhead);
  crypto::Seal(key_, Bytes(buf_), ChunkAD(digest_, index_, final),
               {reinterpret_cast<uint8_t*>(sealed.data()), sealed.size()});
  uint8_t len[4];
  PutLE(len, sealed.size(), 4);
  if (auto st = dest_(len); !st) return st;
  if (auto st = dest_(Bytes(sealed)); !st) return st;
  ++index_;
  crypto::Wipe(std::span<char>(buf_));
  buf_.clear();
  return {};
}

namespace {

constexpr size_t kWindow = 32 << 10;  // what a deflate block may refer back to
constexpr size_t kMaxWorkers = 8;
constexpr int kWorkerNice = 5;

// Compression is bulk work beside the database's own: a worker runs as batch work a few nice
// steps down, so the threads that commit meanwhile win the processors when they wake. Best
// effort: a system that refuses leaves the worker as it was.
void YieldToWriters() {
  sched_param param{};
  (void)pthread_setschedparam(pthread_self(), SCHED_BATCH, &param);
  const pid_t self = gettid();
  errno = 0;
  const int now = getpriority(PRIO_PROCESS, static_cast<id_t>(self));
  if (errno == 0) {
    (void)setpriority(PRIO_PROCESS, static_cast<id_t>(self), std::min(now + kWorkerNice, 19));
  }
}

}  // namespace

void RunBesideWriters(const std::function<void()>& work) {
  try {
    std::thread t([&] {
      YieldToWriters();
      work();
    });
    t.join();
  } catch (const std::system_error&) {
    work();
  }
}

// One block to compress and, once done, its raw deflate bytes and CRC-32.
struct GzipWriter::Job {
  uint64_t index = 0;
  std::string in, window;
  uint64_t in_size = 0;
  bool last = false;
  std::string out;
  uint32_t crc = 0;
  Status result;
  bool done = false;  // under the writer's mu_
};

// A raw deflate state, restarted for each block. ISA-L's deflate at the level its gzip program
// uses by default (2) makes smaller streams than zlib's default level on a container's pages
// (0.158 of the input against 0.163) at about seven times its speed.
class GzipWriter::Deflater {
 public:
  static constexpr int kLevel = 2;

  Deflater() : level_buf_(ISAL_DEF_LVL2_DEFAULT) {}
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // Deflates the job's block after its window; a sync flush ends every block but the last,
  // so the next one starts on a byte boundary.
  void Run(Job& job, const GzipOptions& options) {
    const tavik::base::Result<const IsalApi*> isal = Isal();
    if (!isal.ok()) {
      job.result = isal.error();
      return;
    }
    isal_ = *isal;
    job.crc =
        isal_->crc32_gzip_refl(0, reinterpret_cast<const uint8_t*>(job.in.data()), job.in.size());
    try {
      job.result = Deflate(job);
    } catch (const std::bad_alloc&) {
      job.result = Error("gzip: out of memory");
    }
    if (job.result.ok() && options.fail && options.fail(job.index)) {
      job.result = Error("gzip: compression failed");
    }
  }

 private:
  Status Deflate(Job& job) {
    isal_->deflate_init(&z_);
    z_.level = kLevel;
    z_.level_buf = level_buf_.data();
    z_.level_buf_size = static_cast<uint32_t>(level_buf_.size());
    z_.gzip_flag = IGZIP_DEFLATE;
    if (!job.window.empty() &&
        isal_->deflate_set_dict(&z_, reinterpret_cast<uint8_t*>(job.window.data()),
                                static_cast<uint32_t>(job.window.size())) != COMP_OK) {
      return Error("gzip: compression failed");
    }
    z_.flush = job.last ? NO_FLUSH : SYNC_FLUSH;
    z_.end_of_stream = job.last ? 1 : 0;
    z_.next_in = reinterpret_cast<uint8_t*>(job.in.data());
    z_.avail_in = static_cast<uint32_t>(job.in.size());
    // Room for the whole block at once; incompressible input grows a little.
    job.out.resize(std::max(job.out.capacity(), job.in.size() + job.in.size() / 8 + 1024));
    size_t have = 0;
    for (;;) {
      z_.next_out = reinterpret_cast<uint8_t*>(job.out.data() + have);
      z_.avail_out = static_cast<uint32_t>(job.out.size() - have);
      if (isal_->deflate(&z_) != COMP_OK) return Error("gzip: compression failed");
      have = job.out.size() - z_.avail_out;
      // Room left over once the input is used: the block and its flush are all out.
      if (z_.avail_in == 0 && z_.avail_out != 0 &&
          (!job.last || z_.internal_state.state == ZSTATE_END)) {
        break;
      }
      job.out.resize(job.out.size() * 2);
    }
    job.out.resize(have);
    return {};
  }

  const IsalApi* isal_ = nullptr;
  isal_zstream z_{};
  std::vector<uint8_t> level_buf_;
};

GzipWriter::GzipWriter(SealWriter& out, GzipOptions options)
    : out_(out), options_(std::move(options)) {
  options_.block = std::max<size_t>(options_.block, 1);
  size_t n = options_.threads;
  if (n == 0) n = std::min(tavik::base::UsableCpus(), kMaxWorkers);
  if (n > 1) {
    try {
      for (size_t i = 0; i < n; ++i) {
        workers_.emplace_back([this](std::stop_token stop) { Work(stop); });
      }
    } catch (const std::system_error&) {
      // No more threads to be had: the ones started do the work, or the caller alone.
    }
  }
  if (workers_.empty()) inline_ = std::make_unique<Deflater>();
  pending_.reserve(options_.block);
}

GzipWriter::~GzipWriter() {
  {
    std::lock_guard l(mu_);
    queue_.clear();
  }
  for (auto& w : workers_) w.request_stop();
  work_cv_.notify_all();
  workers_.clear();
}

void GzipWriter::Work(std::stop_token stop) {
  YieldToWriters();
  Deflater d;
  for (;;) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock l(mu_);
      if (!work_cv_.wait(l, stop, [&] { return !queue_.empty(); })) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    d.Run(*job, options_);
    {
      std::lock_guard l(mu_);
      job->done = true;
    }
    done_cv_.notify_all();
  }
}

Status GzipWriter::Submit(bool last) {
  // Finished jobs come back with their buffers, so blocks reuse memory already touched.
  std::shared_ptr<Job> job;
  if (spare_.empty()) {
    job = std::make_shared<Job>();
  } else {
    job = std::move(spare_.back());
    spare_.pop_back();
    job->done = false;
    job->result = {};
  }
  job->index = next_++;
  job->last = last;
  job->window = window_;
  // The next block may refer back into this one's last 32 KiB (and, for short blocks, before).
  if (pending_.size() >= kWindow) {
    window_.assign(pending_, pending_.size() - kWindow);
  } else {
    window_ += pending_;
    if (window_.size() > kWindow) window_.erase(0, window_.size() - kWindow);
  }
  job->in_size = pending_.size();
  job->in.swap(pending_);
  pending_.clear();
  pending_.reserve(options_.block);
  inflight_.push_back(job);
  if (inline_) {
    inline_->Run(*job, options_);
    job->done = true;
  } else {
    {
      std::lock_guard l(mu_);
      queue_.push_back(job);
    }
    work_cv_.notify_one();
  }
  // Two blocks a worker: one being compressed, one waiting, so none sits idle.
  return Drain(last ? 0 : 2 * std::max<size_t>(workers_.size(), 1) - 1);
}

Status GzipWriter::Drain(size_t keep) {
  while (!inflight_.empty()) {
    Job& job = *inflight_.front();
    {
      std::unique_lock l(mu_);
      if (inflight_.size() <= keep && !job.done) return {};
      done_cv_.wait(l, [&] { return job.done; });
    }
    if (!job.result.ok()) return failed_ = job.result;
    if (!started_) {
      // What zlib writes for a gzip stream with no name and no time: deflate, Unix.
      static const uint8_t kHeader[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};
      if (auto st = out_.Write(kHeader); !st) return failed_ = st;
      started_ = true;
    }
    if (auto st = out_.Write(Bytes(job.out)); !st) return failed_ = st;
    crc_ = static_cast<uint32_t>(crc32_combine(crc_, job.crc, static_cast<z_off_t>(job.in_size)));
    total_ += job.in_size;
    if (job.last) {
      uint8_t trailer[8];
      PutLE(trailer, crc_, 4);
      PutLE(trailer + 4, total_ & 0xffffffffu, 4);
      if (auto st = out_.Write(trailer); !st) return failed_ = st;
    }
    spare_.push_back(std::move(inflight_.front()));
    inflight_.pop_front();
  }
  return {};
}

Status GzipWriter::Write(std::span<const uint8_t> bytes) {
  if (!failed_.ok()) return failed_;
  if (closed_) return Error("gzip: write after close");
  while (!bytes.empty()) {
    const size_t n = std::min(bytes.size(), options_.block - pending_.size());
    pending_.append(reinterpret_cast<const char*>(bytes.data()), n);
    bytes = bytes.subspan(n);
    if (pending_.size() == options_.block) {
      if (auto st = Submit(false); !st) return st;
    }
  }
  return {};
}

Status GzipWriter::Close() {
  if (!failed_.ok()) return failed_;
  if (closed_) return Error("gzip: closed twice");
  closed_ = true;
  return Submit(true);
}

namespace {

// Writes `v` as `width - 1` octal digits and a NUL; false when it does not fit.
bool Octal(char* field, size_t width, uint64_t v) {
  char tmp[32];
  std::snprintf(tmp, sizeof tmp, "%0*llo", static_cast<int>(width - 1),
                static_cast<unsigned long long>(v));
  if (std::strlen(tmp) != width - 1) return false;
  std::memcpy(field, tmp, width);
  return true;
}

// Splits a name into ustar's prefix and name fields; false when it cannot.
bool SplitName(std::string_view name, std::string_view& prefix, std::string_view& rest) {
  if (name.size() <= 100) {
    prefix = {};
    rest = name;
    return true;
  }
  for (size_t i = name.size(); i-- > 0;) {
    if (name[i] != '/') continue;
    if (i <= 155 && name.size() - i - 1 <= 100 && name.size() - i - 1 > 0) {
      prefix = name.substr(0, i);
      rest = name.substr(i + 1);
      return true;
    }
  }
  return false;
}

}  // namespace

Status TarWriter::Header(std::string_view name, uint64_t size, char type) {
  std::array<char, 512> h{};
  std::string_view prefix, rest;
  if (!SplitName(name, prefix, rest)) return Errorf("tar: name too long: %s", std::string(name));
  std::memcpy(h.data(), rest.data(), rest.size());
  Octal(h.data() + 100, 8, 0600);
  Octal(h.data() + 108, 8, 0);
  Octal(h.data() + 116, 8, 0);
  if (!Octal(h.data() + 124, 12, size)) {
    // Beyond 8 GiB: the size in base-256, high bit set.
    h[124] = static_cast<char>(0x80);
    for (int i = 0; i < 8; ++i) h[135 - i] = static_cast<char>(size >> (8 * i));
  }
  Octal(h.data() + 136, 12, static_cast<uint64_t>(std::max<int64_t>(mtime_, 0)));
  std::memset(h.data() + 148, ' ', 8);
  h[156] = type;
  std::memcpy(h.data() + 257, "ustar", 6);
  std::memcpy(h.data() + 263, "00", 2);
  if (!prefix.empty()) std::memcpy(h.data() + 345, prefix.data(), prefix.size());
  unsigned sum = 0;
  for (char c : h) sum += static_cast<unsigned char>(c);
  std::snprintf(h.data() + 148, 8, "%06o", sum);
  h[155] = ' ';
  return out_.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(h.data()), 512));
}

Status TarWriter::Begin(std::string_view name, uint64_t size) {
  std::string_view prefix, rest;
  if (!SplitName(name, prefix, rest)) {
    // A pax record carries the full name; the ustar name is a shortened stand-in.
    std::string body = " path=" + std::string(name) + "\n";
    size_t len = body.size();
    for (;;) {
      const size_t total = std::to_string(len).size() + body.size();
      if (total == len) break;
      len = total;
    }
    const std::string record = std::to_string(len) + body;
    if (auto st = Header("PaxHeader", record.size(), 'x'); !st) return st;
    want_ = record.size();
    got_ = 0;
    if (auto st = Write(Bytes(record)); !st) return st;
    if (auto st = End(); !st) return st;
    std::string shortname(name.substr(name.size() - 99));
    if (auto st = Header(shortname, size, '0'); !st) return st;
  } else if (auto st = Header(name, size, '0'); !st) {
    return st;
  }
  want_ = size;
  got_ = 0;
  return {};
}

Status TarWriter::Write(std::span<const uint8_t> bytes) {
  got_ += bytes.size();
  return out_.Write(bytes);
}

Status TarWriter::End() {
  if (got_ != want_) return Errorf("tar: wrote %d bytes of %d", got_, want_);
  static const std::array<uint8_t, 512> zeros{};
  const size_t pad = (512 - got_ % 512) % 512;
  return out_.Write(std::span<const uint8_t>(zeros.data(), pad));
}

Status TarWriter::Close() {
  static const std::array<uint8_t, 1024> zeros{};
  return out_.Write(zeros);
}

std::string TimeText(int64_t unix_nanos) {
  int64_t secs = unix_nanos / 1000000000, frac = unix_nanos % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (frac != 0) {
    char f[16];
    std::snprintf(f, sizeof f, ".%09lld", static_cast<long long>(frac));
    std::string fs = f;
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  return out + "Z";
}

namespace {
constexpr uint64_t kWriteBackStep = 8 << 20;
}  // namespace

Status WriteNewFile(storage::Env& env, const std::string& path,
                    const std::function<Status(const Sink&)>& fill) {
  auto there = env.Lstat(path);
  if (!there.ok()) return there.error();
  if (there->kind != storage::FileKind::kMissing) return storage::PathError("backup", path, EEXIST);
  const std::string tmp = path + ".tmp";
  // Exclusive creation also refuses a symbolic link put in the temporary file's place.
  auto f = env.Open(tmp, {.create = true, .exclusive = true, .no_follow = true, .mode = 0600});
  if (!f.ok()) return f.error();
  // The file goes to the disk as it is written, a step at a time, and the backup waits for the
  // step before the last one to be there: few dirty bytes are left at any moment, so neither
  // the final flush nor the kernel's own write-back sends hundreds of megabytes at once ahead
  // of the database's commits.
  uint64_t at = 0, started = 0, waited = 0;
  Status result = fill([&](std::span<const uint8_t> b) -> Status {
    if (auto st = (*f)->WriteAt(at, b); !st) return st;
    at += b.size();
    if (at - started < kWriteBackStep) return {};
    if (auto st = (*f)->WriteBack(started, at - started, false); !st) return st;
    started = at;
    if (started - waited < 2 * kWriteBackStep) return {};
    const uint64_t to = started - kWriteBackStep;
    if (auto st = (*f)->WriteBack(waited, to - waited, true); !st) return st;
    waited = to;
    return {};
  });
  if (result.ok()) result = (*f)->Sync();
  f->reset();
  if (!result.ok()) {
    (void)env.Remove(tmp);
    return result;
  }
  if (auto st = env.Rename(tmp, path); !st) return st;
  // The new name must survive a power loss too, as the caller was told it exists.
  return env.SyncDir(storage::ParentDir(path));
}

}  // namespace kovra::backup

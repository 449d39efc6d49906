#include "kovra/storage/env.h"

#include <dirent.h>
#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "base/unique_fd.h"

namespace kovra::storage {

namespace {

using tavik::base::UniqueFd;

FileStat StatOf(const struct stat& st) {
  FileStat out;
  out.kind = S_ISREG(st.st_mode)   ? FileKind::kFile
             : S_ISDIR(st.st_mode) ? FileKind::kDir
             : S_ISLNK(st.st_mode) ? FileKind::kLink
                                   : FileKind::kOther;
  out.mode = unsigned(st.st_mode & 07777);
  out.uid = uint32_t(st.st_uid);
  out.size = uint64_t(st.st_size);
  return out;
}

// A copy out of a mapping faults (SIGBUS) where pread would fail: the file cut by another
// handle or process, an I/O error on the page. The fault ends the copy, and the read falls
// back to pread, which gives the short read or the error naming the file.
thread_local sigjmp_buf* t_copy_guard = nullptr;
struct sigaction g_prev_bus {};

void OnBus(int sig, siginfo_t* info, void* ctx) {
  if (sigjmp_buf* jb = t_copy_guard) {
    t_copy_guard = nullptr;
    siglongjmp(*jb, 1);
  }
  // Not a guarded copy: whoever handled it before, or the default (the process ends).
  if ((g_prev_bus.sa_flags & SA_SIGINFO) && g_prev_bus.sa_sigaction != nullptr) {
    g_prev_bus.sa_sigaction(sig, info, ctx);
    return;
  }
  if (!(g_prev_bus.sa_flags & SA_SIGINFO) && g_prev_bus.sa_handler != SIG_DFL &&
      g_prev_bus.sa_handler != SIG_IGN) {
    g_prev_bus.sa_handler(sig);
    return;
  }
  ::signal(SIGBUS, SIG_DFL);  // the faulting access runs again and ends the process
}

void GuardBusErrors() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_sigaction = OnBus;
    // Not blocked in its own handler: the jump out does not restore the mask.
    sa.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGBUS, &sa, &g_prev_bus);
  });
}

// Copies `n` bytes from a mapping; false when a page of it could not be read.
bool GuardedCopy(uint8_t* dst, const uint8_t* src, size_t n) {
  sigjmp_buf jb;
  if (sigsetjmp(jb, 0) != 0) return false;
  t_copy_guard = &jb;
  // The handler reads the guard: neither store may be dropped or moved across the copy.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  std::memcpy(dst, src, n);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  t_copy_guard = nullptr;
  return true;
}

// A read-only shared mapping of a file, unmapped when the last reader lets go of it.
struct Mapping {
  Mapping(const uint8_t* at, size_t len) : at(at), len(len) {}
  ~Mapping() { ::munmap(const_cast<uint8_t*>(at), len); }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  const uint8_t* at;
  size_t len;
};

class PosixFile final : public File {
 public:
  PosixFile(UniqueFd fd, std::string path, bool mappable)
      : fd_(std::move(fd)), path_(std::move(path)), mappable_(mappable) {}

  // A page of a file read many times (a data file's page that Kovra's cache keeps letting go)
  // is read through a mapping of the file: a page that the page cache holds is copied without
  // a system call. Its first reads use pread, which costs less than a first touch of a mapped
  // page (a fault, and on a virtual machine often an exit to its host). Only bytes known to lie
  // within the file are read so (what a read or a write through this handle reached):
  // touching a mapping past the end of its file is a fault, not a short read. A file once
  // truncated, or whose mapping faulted, is read with pread only.
  Result<size_t> ReadAt(uint64_t off, std::span<uint8_t> buf) override {
    if (mappable_.load(std::memory_order_relaxed)) {
      if (std::shared_ptr<const Mapping> m = MappingFor(off, off + buf.size())) {
        if (GuardedCopy(buf.data(), m->at + off, buf.size())) return buf.size();
        // The file is not what this handle knew of it: pread from now on.
        if (mappable_.exchange(false)) {
          std::lock_guard lock(map_mu_);
          map_.reset();
        }
      }
    }
    auto got = PRead(off, buf);
    if (got.ok() && *got == buf.size()) Reached(off + buf.size());
    return got;
  }

  // A read of up to kBounce bytes goes into a buffer this thread reuses and is then copied
  // where it belongs: on a virtual machine, the kernel's copy into a buffer not touched for a
  // while (the page the cache evicted last) costs more than a pread into a warm buffer and a
  // copy in user space.
  Result<size_t> PRead(uint64_t off, std::span<uint8_t> buf) {
    if (buf.size() > kBounce) return PReadInto(off, buf);
    thread_local std::unique_ptr<uint8_t[]> bounce;
    if (!bounce) bounce = std::make_unique_for_overwrite<uint8_t[]>(kBounce);
    auto got = PReadInto(off, std::span<uint8_t>(bounce.get(), buf.size()));
    if (got.ok() && *got > 0) std::memcpy(buf.data(), bounce.get(), *got);
    return got;
  }

  Result<size_t> PReadInto(uint64_t off, std::span<uint8_t> buf) {
    size_t done = 0;
    while (done < buf.size()) {
      const ssize_t n =
          ::pread(fd_.get(), buf.data() + done, buf.size() - done, static_cast<off_t>(off + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return PathError("read", path_, errno);
      }
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    return done;
  }

  Status WriteAt(uint64_t off, std::span<const uint8_t> data) override {
    size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::pwrite(fd_.get(), data.data() + done, data.size() - done,
                                 static_cast<off_t>(off + done));
      if (n > 0) Reached(off + done + size_t(n));
      if (n < 0) {
        if (errno == EINTR) continue;
        return PathError("write", path_, errno);
      }
      done += static_cast<size_t>(n);
    }
    return {};
  }

  Status WriteAtV(uint64_t off, std::span<const std::span<const uint8_t>> pieces) override {
    std::vector<iovec> iov;
    iov.reserve(pieces.size());
    for (auto p : pieces) {
      if (!p.empty()) iov.push_back({const_cast<uint8_t*>(p.data()), p.size()});
    }
    for (size_t i = 0; i < iov.size();) {
      const int count = int(std::min<size_t>(iov.size() - i, IOV_MAX));
      const ssize_t n = ::pwritev(fd_.get(), &iov[i], count, static_cast<off_t>(off));
      if (n < 0) {
        if (errno == EINTR) continue;
        return PathError("write", path_, errno);
      }
      Reached(off + uint64_t(n));
      off += uint64_t(n);
      // Step over what was written; a piece written in part is resumed where it stopped.
      for (size_t left = size_t(n); left > 0;) {
        if (left >= iov[i].iov_len) {
          left -= iov[i].iov_len;
          ++i;
        } else {
          iov[i].iov_base = static_cast<uint8_t*>(iov[i].iov_base) + left;
          iov[i].iov_len -= left;
          left = 0;
        }
      }
    }
    return {};
  }

  Status Sync() override {
    while (::fdatasync(fd_.get()) != 0) {
      if (errno != EINTR) return PathError("sync", path_, errno);
    }
    return {};
  }

  Status WriteBack(uint64_t off, uint64_t len, bool wait) override {
    if (len == 0) return {};
    const unsigned flags =
        wait ? SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER
             : SYNC_FILE_RANGE_WRITE;
    while (::sync_file_range(fd_.get(), static_cast<off64_t>(off), static_cast<off64_t>(len),
                             flags) != 0) {
      if (errno == EINTR) continue;
      // A system or file without it: the writes just wait for Sync, as they would have.
      if (errno == ENOSYS || errno == ESPIPE) return {};
      return PathError("write back", path_, errno);
    }
    return {};
  }

  Status Truncate(uint64_t size) override {
    if (mappable_.exchange(false)) {
      std::lock_guard lock(map_mu_);
      map_.reset();
    }
    if (::ftruncate(fd_.get(), static_cast<off_t>(size)) != 0) {
      return PathError("truncate", path_, errno);
    }
    return {};
  }

  Status Allocate(uint64_t size) override {
    if (size == 0) return {};
    while (::fallocate(fd_.get(), 0, 0, static_cast<off_t>(size)) != 0) {
      if (errno == EINTR) continue;
      if (errno == EOPNOTSUPP || errno == ENOSYS) return {};
      return PathError("allocate", path_, errno);
    }
    Reached(size);
    return {};
  }

  Result<uint64_t> Size() override {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return PathError("stat", path_, errno);
    return static_cast<uint64_t>(st.st_size);
  }

  Result<FileStat> Stat() override {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return PathError("stat", path_, errno);
    return StatOf(st);
  }

  Status Lock() override {
    // flock belongs to the open file description: a second handle in this process is refused too.
    while (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno == EWOULDBLOCK) return ErrLocked;
      if (errno == ENOLCK || errno == EOPNOTSUPP || errno == ENOSYS) return ErrLockUnsupported;
      return PathError("lock", path_, errno);
    }
    return {};
  }

 private:
  // Reads of a page before it is read through the mapping: a file read once or twice (a
  // record, the settings) is never mapped.
  static constexpr uint8_t kReadsBeforeMapping = 8;
  static constexpr int kCountShift = 12;  // reads are counted by 4 KiB of the file
  static constexpr size_t kMinMapping = size_t(64) << 20;
  static constexpr size_t kBounce = 16384;

  // The file is known to hold at least `end` bytes.
  void Reached(uint64_t end) {
    uint64_t now = known_.load();
    while (now < end && !known_.compare_exchange_weak(now, end)) {
    }
  }

  // A mapping that reaches `end`, made or made larger when needed; null when the file is not
  // mapped (yet, or at all).
  std::shared_ptr<const Mapping> MappingFor(uint64_t off, uint64_t end) {
    std::lock_guard lock(map_mu_);
    if (!mappable_.load(std::memory_order_relaxed)) return nullptr;
    const uint64_t page = off >> kCountShift;
    if (page >= reads_.size()) {
      if (page > (known_.load() >> kCountShift)) return nullptr;
      reads_.resize(std::max<size_t>(page + 1, reads_.size() * 2));
    }
    if (reads_[page] < kReadsBeforeMapping) {
      ++reads_[page];
      return nullptr;
    }
    if (!map_) {
      struct stat st {};
      if (::fstat(fd_.get(), &st) != 0) return nullptr;
      Reached(uint64_t(st.st_size));
    }
    if (end > known_.load()) return nullptr;
    if (map_ && map_->len >= end) return map_;
    // Room to grow: the file's later pages are read through the same mapping.
    size_t len = kMinMapping;
    while (len < known_.load() * 2) len *= 2;
    GuardBusErrors();
    void* base = ::mmap(nullptr, len, PROT_READ, MAP_SHARED, fd_.get(), 0);
    if (base == MAP_FAILED) {
      mappable_ = false;
      map_.reset();
      return nullptr;
    }
    map_ = std::make_shared<const Mapping>(static_cast<const uint8_t*>(base), len);
    return map_;
  }

  UniqueFd fd_;
  std::string path_;
  std::atomic<bool> mappable_;
  std::atomic<uint64_t> known_{0};  // bytes the file holds at least
  std::mutex map_mu_;
  std::shared_ptr<const Mapping> map_;
  std::vector<uint8_t> reads_;  // reads so far by 4 KiB of the file, up to the threshold
};

// Closing the directory drops its lock.
class PosixDirLock final : public DirLock {
 public:
  explicit PosixDirLock(UniqueFd fd) : fd_(std::move(fd)) {}

 private:
  UniqueFd fd_;
};

class Posix final : public Env {
 public:
  Result<std::unique_ptr<File>> Open(const std::string& path, const OpenOptions& opt) override {
    int flags = (opt.read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC;
    if (opt.no_follow) flags |= O_NOFOLLOW;
    if (opt.create) flags |= O_CREAT;
    if (opt.exclusive) flags |= O_EXCL;
    if (opt.truncate) flags |= O_TRUNC;
    UniqueFd fd(::open(path.c_str(), flags, static_cast<mode_t>(opt.mode)));
    if (!fd.valid()) return PathError("open", path, errno);
    // Set after the open, not in it: a file system without direct I/O refuses it with EINVAL,
    // and an open that created the file would have failed after making it.
    if (opt.direct) (void)::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_DIRECT);
    return std::unique_ptr<File>(std::make_unique<PosixFile>(std::move(fd), path, !opt.direct));
  }

  Result<FileKind> Stat(const std::string& path) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return FileKind::kMissing;
      return PathError("stat", path, errno);
    }
    return S_ISDIR(st.st_mode) ? FileKind::kDir : FileKind::kFile;
  }

  Result<FileStat> Lstat(const std::string& path) override {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return FileStat{};
      return PathError("lstat", path, errno);
    }
    return StatOf(st);
  }

  Status MakeDir(const std::string& path, unsigned mode) override {
    if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
      return PathError("mkdir", path, errno);
    }
    return {};
  }

  Status SyncDir(const std::string& path) override {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return PathError("open", path, errno);
    if (::fsync(fd.get()) != 0) return PathError("sync", path, errno);
    return {};
  }

  Status Rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return PathError("rename", from, errno);
    return {};
  }

  Status Remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return PathError("remove", path, errno);
    return {};
  }

  Status RemoveDir(const std::string& path) override {
    if (::rmdir(path.c_str()) != 0) return PathError("remove", path, errno);
    return {};
  }

  Result<std::vector<DirEntry>> List(const std::string& dir) override {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return PathError("open", dir, errno);
    std::vector<DirEntry> out;
    while (const dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      bool is_dir = e->d_type == DT_DIR;
      if (e->d_type == DT_UNKNOWN) {
        struct stat st {};
        is_dir = ::lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      }
      out.push_back({std::move(name), is_dir});
    }
    ::closedir(d);
    return out;
  }

  Result<std::unique_ptr<DirLock>> LockDir(const std::string& dir) override {
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return PathError("open", dir, errno);
    while (::flock(fd.get(), LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      if (errno == ENOLCK || errno == EOPNOTSUPP || errno == ENOSYS) return ErrLockUnsupported;
      return PathError("lock", dir, errno);
    }
    return std::unique_ptr<DirLock>(std::make_unique<PosixDirLock>(std::move(fd)));
  }
};

}  // namespace

Env& PosixEnv() {
  // Never destroyed: a database still open at exit is closed from another static's destructor,
  // which may run after this one's would have.
  alignas(Posix) static unsigned char storage[sizeof(Posix)];
  static Posix* const env = std::construct_at(reinterpret_cast<Posix*>(storage));
  return *env;
}

std::string ParentDir(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Status RemoveTree(Env& env, const std::string& path) {
  auto st = env.Lstat(path);
  if (!st.ok()) return st.error();
  if (st->kind == FileKind::kMissing) return {};
  if (st->kind != FileKind::kDir) return env.Remove(path);
  auto list = env.List(path);
  if (!list.ok()) return list.error();
  for (const DirEntry& e : *list) {
    if (auto s = RemoveTree(env, path + "/" + e.name); !s) return s;
  }
  return env.RemoveDir(path);
}

Result<Bytes> ReadWholeFile(Env& env, const std::string& path) {
  auto f = env.Open(path, {});
  if (!f.ok()) return f.error();
  auto size = (*f)->Size();
  if (!size.ok()) return size.error();
  Bytes out(*size);
  auto n = (*f)->ReadAt(0, out);
  if (!n.ok()) return n.error();
  out.resize(*n);
  return out;
}

}  // namespace kovra::storage

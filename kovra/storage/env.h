#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "kovra/storage/errors.h"

namespace kovra::storage {

using Bytes = std::vector<uint8_t>;

// How a file is opened: created when missing (0600 unless told), refused when it exists.
struct OpenOptions {
  bool create = false;
  bool exclusive = false;
  bool truncate = false;
  bool read_only = false;
  bool no_follow = false;  // a symbolic link as the last part of the path is refused
  // Reads and writes skip the page cache where the file system allows it (else the option is
  // ignored): every buffer, offset and length must then be a multiple of kDirectBlock, or the
  // call fails with EINVAL. Writes are still durable only after Sync.
  bool direct = false;
  unsigned mode = 0600;
};

// The alignment of the buffers, offsets and lengths of a file opened `direct`.
inline constexpr size_t kDirectBlock = 4096;

enum class FileKind { kMissing, kFile, kDir, kLink, kOther };

// What the file system tells of a path (without following a last symbolic link) or of an
// open file.
struct FileStat {
  FileKind kind = FileKind::kMissing;
  unsigned mode = 0;  // permission bits
  uint32_t uid = 0;
  uint64_t size = 0;
};

// One open file; every byte Kovra reads or writes passes through this seam.
class File {
 public:
  virtual ~File() = default;
  // Reads up to buf.size() bytes at `off`; fewer only at the end of the file.
  virtual Result<size_t> ReadAt(uint64_t off, std::span<uint8_t> buf) = 0;
  // Writes all of `data` at `off`, looping on short writes.
  virtual Status WriteAt(uint64_t off, std::span<const uint8_t> data) = 0;
  // Writes the pieces back to back at `off` as one positional write, without joining them.
  virtual Status WriteAtV(uint64_t off, std::span<const std::span<const uint8_t>> pieces) = 0;
  // Makes the file's contents durable.
  virtual Status Sync() = 0;
  // Starts writing the bytes written so far in [off, off + len) to the disk without waiting
  // for it, or with `wait` waits until they and any write-back started in the range before are
  // on it, so that a long stream of writes leaves few dirty bytes for its Sync to flush at once.
  // It makes nothing durable: only Sync does. After an error the range's bytes may be lost and
  // a later Sync need not report it again: the file is not to be trusted.
  virtual Status WriteBack(uint64_t off, uint64_t len, bool wait) = 0;
  virtual Status Truncate(uint64_t size) = 0;
  // Reserves the disk's room for the first `size` bytes at once and makes the file at least
  // that long (zeros where nothing was written yet), so that writes spread over it need not
  // each find room. Durable, like a write, only after Sync. Where the file system cannot
  // reserve room, nothing changes.
  virtual Status Allocate(uint64_t size) = 0;
  virtual Result<uint64_t> Size() = 0;
  virtual Result<FileStat> Stat() = 0;
  // Exclusive lock without waiting, held until the file is closed: ErrLocked when taken.
  virtual Status Lock() = 0;
};

// An exclusive lock on a directory, held until it is destroyed.
class DirLock {
 public:
  virtual ~DirLock() = default;
};

struct DirEntry {
  std::string name;
  bool dir = false;
};

// The file system as Kovra sees it: the real one, or one that tests can break.
class Env {
 public:
  virtual ~Env() = default;
  virtual Result<std::unique_ptr<File>> Open(const std::string& path, const OpenOptions& opt) = 0;
  // kFile for anything that is not a directory; a symbolic link is followed.
  virtual Result<FileKind> Stat(const std::string& path) = 0;
  // The path itself, a symbolic link included; a missing path is kind kMissing, no error.
  virtual Result<FileStat> Lstat(const std::string& path) = 0;
  virtual Status MakeDir(const std::string& path, unsigned mode) = 0;
  // Makes the entries of a directory (files created, renamed or removed in it) durable.
  virtual Status SyncDir(const std::string& path) = 0;
  virtual Status Rename(const std::string& from, const std::string& to) = 0;
  virtual Status Remove(const std::string& path) = 0;
  virtual Status RemoveDir(const std::string& path) = 0;
  virtual Result<std::vector<DirEntry>> List(const std::string& dir) = 0;
  // Waits for the exclusive lock of the directory `dir`, a lock between processes that needs
  // no file of its own. A missing directory is a not-exist error; ErrLockUnsupported where the
  // file system has no locks.
  virtual Result<std::unique_ptr<DirLock>> LockDir(const std::string& dir) = 0;
};

// The operating system's file system (POSIX calls); stateless and shared.
Env& PosixEnv();

// The directory part of a slash-separated path ("/" for a top-level entry, "." for none).
std::string ParentDir(const std::string& path);

// Removes `path` and, for a directory, everything under it; a missing path is no error.
Status RemoveTree(Env& env, const std::string& path);

// Reads a whole file through `env`.
Result<Bytes> ReadWholeFile(Env& env, const std::string& path);

}  // namespace kovra::storage

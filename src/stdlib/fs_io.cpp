/*
 * Reads and writes whole files and lists directories with plain system calls. A write fills a
 * temporary file beside the real target and renames it into place once all bytes are written and
 * the file is closed. Failed system calls are reported through FileError, which keeps the error
 * number in a FileErrno detail, and IsNotFound reads it back from there.
 */
#include "stdlib/fs_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "base/sysfile.h"
#include "base/unique_fd.h"
#include "stdlib/identifiers.h"

namespace tavik::stdlib {

namespace {

struct FileErrno : base::ErrorDetail {
  explicit FileErrno(int e) : err(e) {}
  int err;
};

// "op path: reason", remembering the system's error number.
base::Error FileError(std::string_view op, std::string_view path, int err) {
  return base::Error(base::SysError(op, path, err).Message(), std::make_shared<FileErrno>(err));
}

// The file a write to `path` lands in: a symbolic link's target when it resolves.
std::string WriteTarget(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  // realpath follows a whole chain of links and returns memory from malloc, hence the deleter that
  // calls free.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  return real ? std::string(real.get()) : path;
}

// A fresh temporary file beside `target`, created 0644 under the umask.
base::Result<base::UniqueFd> CreateTemp(const std::string& target, std::string& tmp) {
  // O_EXCL refuses a name that already exists, so no other file is overwritten. Such a clash gets
  // a new suffix, for at most nine tries (0 to 8).
  for (int attempt = 0;; ++attempt) {
    auto suffix = NewSessionID();
    if (!suffix) return suffix.error();
    tmp = target + ".tmp-" + suffix->substr(0, 12);
    base::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (fd.valid()) return fd;
    if (errno != EEXIST || attempt == 8) return FileError("open", target, errno);
  }
}

// A large buffer is touched page by page when it is first written, and in a virtual machine each
// of those faults is dear: 2 MB pages cut their number (64 MB read 25 times faster here).
void AskForHugePages(char* data, size_t size) {
  constexpr size_t kHuge = size_t{2} << 20;
  if (size < 2 * kHuge) return;
  // The start is rounded up and the end down, so only whole 2 MB pages inside the buffer are
  // advised: 6 MB starting at address 3 MB gives the range from 4 MB to 8 MB.
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) & ~(kHuge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace

base::Status WriteWholeFile(const std::string& path, std::string_view bytes) {
  const std::string target = WriteTarget(path);
  struct stat old {};
  const bool exists = ::stat(target.c_str(), &old) == 0;
  if (exists && S_ISDIR(old.st_mode)) return FileError("open", path, EISDIR);
  std::string tmp;
  auto fd = CreateTemp(target, tmp);
  if (!fd) return fd.error();
  // The error number is passed in by value, read before unlink can change errno.
  auto fail = [&](std::string_view op, int err) {
    ::unlink(tmp.c_str());
    return FileError(op, path, err);
  };
  // fchmod ignores the umask that shaped the temporary file. It comes before the rename, so the
  // new file does not appear under the target's name with other bits.
  if (exists && ::fchmod(fd->get(), old.st_mode & 07777) != 0) return fail("chmod", errno);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd->get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write", errno);
    done += static_cast<size_t>(n);
  }
  // Release gives up ownership, so the descriptor is not closed twice. The result matters because
  // some file systems report a failed write only at close.
  if (::close(fd->Release()) != 0) return fail("close", errno);
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail("rename", errno);
  return {};
}

base::Result<std::string> ReadWholeFile(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return FileError("open", path, errno);
  struct stat st {};
  size_t want = 512;
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    want = static_cast<size_t>(st.st_size) + 1;  // one more byte to see the end in one read
  }
  std::string data;
  data.reserve(want);
  // Must stand between reserve and resize: resize fills the buffer with zeros and so touches its
  // pages, after which the advice comes too late.
  AskForHugePages(data.data(), want);
  data.resize(want);
  size_t have = 0;
  for (;;) {
    // Input with a reported size of 0 starts at 512 bytes and doubles when full. A regular file of
    // 4096 bytes gets 4097, so the read that returns 0 needs no growth.
    if (have == data.size()) data.resize(data.size() * 2);
    const ssize_t n = ::read(fd.get(), data.data() + have, data.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FileError("read", path, errno);
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  data.resize(have);
  return data;
}

base::Result<std::vector<DirEntry>> ReadDir(const std::string& dir) {
  struct Closer {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, Closer> d(::opendir(dir.c_str()));
  if (!d) return FileError("open", dir, errno);
  std::vector<DirEntry> entries;
  errno = 0;
  while (const dirent* e = ::readdir(d.get())) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    // Some file systems do not fill in the type. lstat then supplies it without following links,
    // as d_type does.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      const std::string full = dir + "/" + std::string(name);
      is_dir = ::lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back({std::string(name), is_dir});
    // readdir returns null both at the end and on failure, and only errno tells them apart. The
    // calls above may have changed it.
    errno = 0;
  }
  if (errno != 0) return FileError("readdirent", dir, errno);
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

bool IsNotFound(const base::Error& err) {
  const FileErrno* e = err.As<FileErrno>();
  return e != nullptr && e->err == ENOENT;
}

}  // namespace tavik::stdlib

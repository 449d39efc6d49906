/*
 * Turns POSIX file calls into Status results whose errors name the operation, the path and the
 * reason. MakeDirs creates missing directories from the top down by recursion. WriteFileAtomic
 * fills a temporary file and renames it over the target, removing it if a step fails.
 */
#include "base/sysfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/filepath.h"
#include "base/format.h"
#include "base/unique_fd.h"

namespace tavik::base {

Error SysError(std::string_view op, std::string_view path, int err) {
  return Errorf("%s %s: %s", op, path, std::strerror(err));
}

Status MakeDirs(const std::string& dir, unsigned mode) {
  // The recursion ends at one of these or at the first ancestor that exists.
  if (dir.empty() || dir == "/" || dir == ".") return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return SysError("mkdir", dir, ENOTDIR);
  }
  if (auto parent = MakeDirs(DirName(dir), mode); !parent.ok()) return parent;
  // Another process may create the directory after the stat above, so EEXIST counts as success.
  if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
    return SysError("mkdir", dir, errno);
  }
  return {};
}

Status WriteFileAtomic(const std::string& path, std::string_view text, unsigned mode) {
  std::string tmp = path + ".tmp-XXXXXX";
  UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd.valid()) return SysError("open", path, errno);
  // Callers pass errno as an argument, so it is read before unlink can change it.
  auto fail = [&](std::string_view op, const std::string& where, int err) {
    ::unlink(tmp.c_str());
    return SysError(op, where, err);
  };
  // mkostemp creates the file for its owner only; fchmod sets the wanted mode regardless of the
  // umask.
  if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) return fail("chmod", tmp, errno);
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write", tmp, errno);
    // A write may take only part of the text; the loop continues from there.
    done += static_cast<size_t>(n);
  }
  fd.Reset();
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename", path, errno);
  return {};
}

}  // namespace tavik::base

// The file keychain: owner-only directories checked with lstat, entries written through an
// exclusive temporary file, fsync, rename and a directory fsync.
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "kovra/keychain/keychain.h"

namespace kovra::keychain {
namespace {

using storage::Errorf;

// Closes a descriptor on every way out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Error SysError(std::string_view op, const std::string& path, int err) {
  return storage::PathError(std::string("keychain: ") + std::string(op), path, err);
}

// Accounts become file names: a closed alphabet keeps them inside the service directory.
Status CheckAccount(std::string_view account) {
  if (account.empty() || account.size() > 200 || account.front() == '.') {
    return Errorf("keychain: invalid account %q", std::string(account));
  }
  for (char c : account) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.';
    if (!ok) return Errorf("keychain: invalid account %q", std::string(account));
  }
  return {};
}

// An existing directory must be a real directory of ours with no group or other bits.
Status CheckDir(const std::string& dir, const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return Errorf("keychain: %s is a symbolic link", dir);
  if (!S_ISDIR(st.st_mode)) return Errorf("keychain: %s is not a directory", dir);
  if (st.st_uid != ::geteuid()) return Errorf("keychain: %s is owned by another user", dir);
  if ((st.st_mode & 077) != 0) {
    return Errorf("keychain: %s must be accessible by its owner only (mode %s)", dir,
                  std::to_string(st.st_mode & 0777));
  }
  return {};
}

// Checks `dir` and, when `create` is set, makes it 0700 when missing. Ok(false): missing.
Result<bool> EnsureDir(const std::string& dir, bool create) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return SysError("lstat", dir, errno);
    if (!create) return false;
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return SysError("mkdir", dir, errno);
    }
    if (::lstat(dir.c_str(), &st) != 0) return SysError("lstat", dir, errno);
  }
  if (auto s = CheckDir(dir, st); !s) return s.error();
  return true;
}

// The service directory below the root, every level checked; Ok("") when it is missing.
Result<std::string> ServiceDir(const std::string& root, bool create) {
  if (root.empty() || root.front() != '/') {
    return Errorf("keychain: the keychain directory must be absolute (got %q)", root);
  }
  // The levels the keychain owns: the parent of the root ("kovra"), the root and the service.
  std::string parent = root.substr(0, root.find_last_of('/'));
  if (parent.empty()) parent.push_back('/');
  std::string service = root + "/" + std::string(kService);
  if (create) {
    // Shared parents such as ~/.local/share are created when missing, never checked.
    const std::string grand = parent.substr(0, parent.find_last_of('/'));
    for (size_t i = 1; i <= grand.size(); ++i) {
      if (i < grand.size() && grand[i] != '/') continue;
      const std::string level = grand.substr(0, i);
      if (::mkdir(level.c_str(), 0700) != 0 && errno != EEXIST) {
        return SysError("mkdir", level, errno);
      }
    }
  }
  for (const std::string& dir : {parent, root, service}) {
    auto there = EnsureDir(dir, create);
    if (!there) return there.error();
    if (!*there) return std::string();
  }
  return service;
}

Status SyncDir(const std::string& dir) {
  Fd d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (d.fd < 0) return SysError("open", dir, errno);
  if (::fsync(d.fd) != 0) return SysError("fsync", dir, errno);
  return {};
}

}  // namespace

Result<std::string> DefaultFileRoot() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  std::string base;
  if (xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') {
      return Error("keychain: home directory not found; set XDG_DATA_HOME or HOME");
    }
    base = std::string(home) + "/.local/share";
  }
  return base + "/kovra/keychain";
}

Result<std::string> FileStore::Get(std::string_view account) const {
  if (auto s = CheckAccount(account); !s) return s.error();
  auto dir = ServiceDir(root_, false);
  if (!dir) return dir.error();
  if (dir->empty()) return ErrKeychainNotFound;
  const std::string path = *dir + "/" + std::string(account);
  Fd f{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
  if (f.fd < 0) {
    if (errno == ENOENT) return ErrKeychainNotFound;
    return SysError("open", path, errno);
  }
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return SysError("stat", path, errno);
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return Errorf("keychain: entry %s must be a regular file readable by its owner only",
                  std::string(account));
  }
  std::string secret(kMaxSecret + 1, '\0');
  size_t got = 0;
  while (got < secret.size()) {
    ssize_t n = ::read(f.fd, secret.data() + got, secret.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      sodium_memzero(secret.data(), secret.size());
      return SysError("read", path, errno);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > kMaxSecret) {
    sodium_memzero(secret.data(), secret.size());
    return Errorf("keychain: entry %s is larger than %d bytes", std::string(account),
                  static_cast<int>(kMaxSecret));
  }
  sodium_memzero(secret.data() + got, secret.size() - got);
  secret.resize(got);
  return secret;
}

Status FileStore::Set(std::string_view account, std::string_view secret) const {
  if (auto s = CheckAccount(account); !s) return s;
  if (secret.size() > kMaxSecret) {
    return Errorf("keychain: a secret may hold at most %d bytes", static_cast<int>(kMaxSecret));
  }
  auto dir = ServiceDir(root_, true);
  if (!dir) return dir.error();
  const std::string path = *dir + "/" + std::string(account);
  unsigned char rnd[8];
  randombytes_buf(rnd, sizeof rnd);
  char hex[sizeof rnd * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, rnd, sizeof rnd);
  const std::string tmp = *dir + "/." + std::string(account) + ".tmp-" + hex;
  {
    Fd f{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (f.fd < 0) return SysError("create", tmp, errno);
    size_t put = 0;
    while (put < secret.size()) {
      ssize_t n = ::write(f.fd, secret.data() + put, secret.size() - put);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return SysError("write", tmp, err);
      }
      put += static_cast<size_t>(n);
    }
    if (::fsync(f.fd) != 0) {
      int err = errno;
      ::unlink(tmp.c_str());
      return SysError("fsync", tmp, err);
    }
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return SysError("rename", path, err);
  }
  return SyncDir(*dir);
}

Status FileStore::Delete(std::string_view account) const {
  if (auto s = CheckAccount(account); !s) return s;
  auto dir = ServiceDir(root_, false);
  if (!dir) return dir.error();
  if (dir->empty()) return {};
  const std::string path = *dir + "/" + std::string(account);
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return {};
    return SysError("remove", path, errno);
  }
  return SyncDir(*dir);
}

}  // namespace kovra::keychain

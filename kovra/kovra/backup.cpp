// Backups: a consistent copy of the container as one encrypted, authenticated, compressed
// stream, taken under the exclusive lock right after a checkpoint.
#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>

#include "base/format.h"
#include "kovra/kovra/backup_stream.h"
#include "kovra/kovra/db.h"
#include "kovra/kovra/keys_source.h"
#include "kovra/storage/info.h"

namespace kovra {
namespace {

using backup::SealWriter;
using backup::TarWriter;
using storage::PathError;

std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Wipes a key when it goes out of scope.
struct WipedKey {
  storage::Bytes bytes;
  ~WipedKey() {
    if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
  }
};

// Closes a descriptor on every way out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Copies one data file into the archive, with the size it has when opened.
Status AddFile(TarWriter& tar, const std::string& full, const std::string& name) {
  Fd f{::open(full.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
  if (f.fd < 0) return PathError("open", full, errno);
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return PathError("stat", full, errno);
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (auto s = tar.Begin(name, size); !s) return s;
  std::vector<uint8_t> buf(256 * 1024);
  uint64_t left = size;
  while (left > 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
    const ssize_t n = ::read(f.fd, buf.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return PathError("read", full, errno);
    if (n == 0) return tavik::base::Errorf("read %s: file shrank during the backup", full);
    if (auto s = tar.Write(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n))); !s) {
      return s;
    }
    left -= static_cast<uint64_t>(n);
  }
  return tar.End();
}

// Depth first, entries of each directory in lexical order; regular files ending in ".db".
Status Walk(TarWriter& tar, const std::string& root, const std::string& rel) {
  const std::string dir = rel.empty() ? root : root + "/" + rel;
  std::vector<std::string> names;
  {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return PathError("open", dir, errno);
    errno = 0;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(std::move(n));
    }
    const int err = errno;
    ::closedir(d);
    if (err != 0) return PathError("readdir", dir, err);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    const std::string r = rel.empty() ? n : rel + "/" + n;
    const std::string full = root + "/" + r;
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0) return PathError("lstat", full, errno);
    if (S_ISDIR(st.st_mode)) {
      if (auto s = Walk(tar, root, r); !s) return s;
    } else if (S_ISREG(st.st_mode) && n.size() >= 3 && n.ends_with(".db")) {
      if (auto s = AddFile(tar, full, r); !s) return s;
    }
  }
  return {};
}

}  // namespace

Status DB::Backup(const std::function<Status(std::span<const uint8_t>)>& write,
                  std::string_view passphrase) {
  if (auto st = ValidPassphrase(passphrase); !st) return st;
  std::unique_lock l(mu_);
  if (closed_) return ErrClosed;
  if (auto st = store_->Checkpoint(); !st) return st;
  storage::Info info = store_->GetInfo();
  const keys::KDF kdf = key_kdf_ ? *key_kdf_ : keys::DefaultKDF();

  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  const int64_t mtime = (nanos + 500000000) / 1000000000;

  WipedKey key;
  {
    auto k = keys::FromPassphrase(passphrase, kdf);
    if (!k) return k.error();
    key.bytes = std::move(*k);
  }
  auto check = backup::Check(key.bytes);
  if (!check) return check.error();

  if (info.Encrypted()) {
    keys::KDF inner = kdf;
    if (key_kdf_) {
      randombytes_buf(inner.Salt.data(), inner.Salt.size());
    } else {
      inner = keys::DefaultKDF();
    }
    WipedKey kek;
    auto k = keys::FromPassphrase(passphrase, inner);
    if (!k) return k.error();
    kek.bytes = std::move(*k);
    auto wrapped = keys::Wrap(kek.bytes, dek_, info.ContainerID);
    if (!wrapped) return wrapped.error();
    info.KeySource = "passphrase";
    info.KeyRef.clear();
    info.WrappedKey = std::move(*wrapped);
    info.KDFSalt = Base64(inner.Salt);
    info.KDFMemory = inner.Memory;
    info.KDFTime = inner.Time;
    info.KDFThreads = inner.Threads;
  }

  std::string header = tavik::base::Sprintf(
      "{\"format\":1,\"created\":\"%s\",\"source_encrypted\":%s,\"kdf_salt\":\"%s\","
      "\"kdf_memory\":%d,\"kdf_time\":%d,\"kdf_threads\":%d,\"check\":\"%s\"}",
      backup::TimeText(nanos), info.Encrypted() ? "true" : "false", Base64(kdf.Salt),
      static_cast<int64_t>(kdf.Memory), static_cast<int64_t>(kdf.Time),
      static_cast<int64_t>(kdf.Threads), *check);
  std::string prefix(backup::kMagic);
  for (int i = 0; i < 4; ++i) prefix.push_back(static_cast<char>(header.size() >> (8 * i)));
  prefix += header;
  if (auto st = write(AsBytes(prefix)); !st) return st;

  SealWriter seal(write, key.bytes, prefix);
  backup::GzipWriter gz(seal);
  TarWriter tar(gz, mtime);
  const std::string toml = storage::InfoText(info);
  if (auto st = tar.Begin(storage::kInfoFile, toml.size()); !st) return st;
  if (auto st = tar.Write(AsBytes(toml)); !st) return st;
  if (auto st = tar.End(); !st) return st;
  if (auto st = Walk(tar, store_->Dir(), ""); !st) return st;
  if (auto st = tar.Close(); !st) return st;
  if (auto st = gz.Close(); !st) return st;
  return seal.Close();
}

Status DB::BackupFile(const std::string& path, std::string_view passphrase) {
  if (auto st = ValidPassphrase(passphrase); !st) return st;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return PathError("backup", path, EEXIST);
  const std::string tmp = path + ".tmp";
  Fd f{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (f.fd < 0) return PathError("open", tmp, errno);
  Status result = Backup(
      [&](std::span<const uint8_t> b) -> Status {
        while (!b.empty()) {
          const ssize_t n = ::write(f.fd, b.data(), b.size());
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) return PathError("write", tmp, errno);
          b = b.subspan(static_cast<size_t>(n));
        }
        return {};
      },
      passphrase);
  if (result.ok() && ::fsync(f.fd) != 0) result = PathError("sync", tmp, errno);
  const int fd = f.fd;
  f.fd = -1;
  if (::close(fd) != 0 && result.ok()) result = PathError("close", tmp, errno);
  if (!result.ok()) {
    ::unlink(tmp.c_str());
    return result;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) return PathError("rename", tmp, errno);
  // The new name must survive a power loss too, as the caller was told it exists.
  const std::string dir = storage::ParentDir(path);
  Fd d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (d.fd < 0) return PathError("open", dir, errno);
  if (::fsync(d.fd) != 0) return PathError("sync", dir, errno);
  return {};
}

}  // namespace kovra

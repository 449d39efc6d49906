// The file keychain: owner-only directories checked with lstat, entries written through an
// exclusive temporary file, fsync, rename and a directory fsync; every directory it creates
// is made durable in its parent.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "crypto/codec.h"
#include "crypto/random.h"
#include "crypto/secure.h"
#include "kovra/keychain/keychain.h"

namespace kovra::keychain {
namespace {

using storage::Env;
using storage::Errorf;
using storage::FileKind;

Error SysError(std::string_view op, const std::string& path, int err) {
  return storage::PathError(std::string("keychain: ") + std::string(op), path, err);
}
// The same failure as it came from the file layer, named as the keychain's.
Error SysError(std::string_view op, const std::string& path, const Error& err) {
  const int no = storage::ErrnoOf(err);
  return no != 0 ? SysError(op, path, no) : err;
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
Status CheckDir(const std::string& dir, const storage::FileStat& st) {
  if (st.kind == FileKind::kLink) return Errorf("keychain: %s is a symbolic link", dir);
  if (st.kind != FileKind::kDir) return Errorf("keychain: %s is not a directory", dir);
  if (st.uid != ::geteuid()) return Errorf("keychain: %s is owned by another user", dir);
  if ((st.mode & 077) != 0) {
    return Errorf("keychain: %s must be accessible by its owner only (mode %s)", dir,
                  std::to_string(st.mode & 0777));
  }
  return {};
}

std::string Parent(const std::string& dir) {
  const std::string p = dir.substr(0, dir.find_last_of('/'));
  return p.empty() ? "/" : p;
}

// Makes `dir` (0700) when missing, durably: its entry is flushed in its parent.
Status MakeDir(Env& env, const std::string& dir) {
  if (auto st = env.MakeDir(dir, 0700); !st) {
    if (storage::ErrnoOf(st.error()) == EEXIST) return {};
    return SysError("mkdir", dir, st.error());
  }
  if (auto st = env.SyncDir(Parent(dir)); !st) return SysError("fsync", Parent(dir), st.error());
  return {};
}

// Checks `dir` and, when `create` is set, makes it 0700 when missing. Ok(false): missing.
Result<bool> EnsureDir(Env& env, const std::string& dir, bool create) {
  auto st = env.Lstat(dir);
  if (!st) return SysError("lstat", dir, st.error());
  if (st->kind == FileKind::kMissing) {
    if (!create) return false;
    if (auto made = MakeDir(env, dir); !made) return made.error();
    st = env.Lstat(dir);
    if (!st) return SysError("lstat", dir, st.error());
  }
  if (auto s = CheckDir(dir, *st); !s) return s.error();
  return true;
}

// The service directory below the root, every level checked; Ok("") when it is missing.
Result<std::string> ServiceDir(Env& env, const std::string& root, bool create) {
  if (root.empty() || root.front() != '/') {
    return Errorf("keychain: the keychain directory must be absolute (got %q)", root);
  }
  // The levels the keychain owns: the parent of the root ("kovra"), the root and the service.
  const std::string parent = Parent(root);
  std::string service = root + "/" + std::string(kService);
  if (create) {
    // Shared parents such as ~/.local/share are created when missing, never checked.
    const std::string grand = parent.substr(0, parent.find_last_of('/'));
    for (size_t i = 1; i <= grand.size(); ++i) {
      if (i < grand.size() && grand[i] != '/') continue;
      if (auto st = MakeDir(env, grand.substr(0, i)); !st) return st.error();
    }
  }
  for (const std::string& dir : {parent, root, service}) {
    auto there = EnsureDir(env, dir, create);
    if (!there) return there.error();
    if (!*there) return std::string();
  }
  return service;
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
  auto dir = ServiceDir(*env_, root_, false);
  if (!dir) return dir.error();
  if (dir->empty()) return ErrKeychainNotFound;
  const std::string path = *dir + "/" + std::string(account);
  auto f = env_->Open(path, {.read_only = true, .no_follow = true});
  if (!f) {
    if (storage::IsNotExist(f.error())) return ErrKeychainNotFound;
    return SysError("open", path, f.error());
  }
  auto st = (*f)->Stat();
  if (!st) return SysError("stat", path, st.error());
  if (st->kind != FileKind::kFile || st->uid != ::geteuid() || (st->mode & 077) != 0) {
    return Errorf("keychain: entry %s must be a regular file readable by its owner only",
                  std::string(account));
  }
  std::string secret(kMaxSecret + 1, '\0');
  auto got =
      (*f)->ReadAt(0, std::span<uint8_t>(reinterpret_cast<uint8_t*>(secret.data()), secret.size()));
  if (!got) {
    tavik::crypto::Wipe(std::span<char>(secret));
    return SysError("read", path, got.error());
  }
  if (*got > kMaxSecret) {
    tavik::crypto::Wipe(std::span<char>(secret));
    return Errorf("keychain: entry %s is larger than %d bytes", std::string(account),
                  static_cast<int>(kMaxSecret));
  }
  tavik::crypto::Wipe(std::span<char>(secret).subspan(*got));
  secret.resize(*got);
  return secret;
}

Status FileStore::Set(std::string_view account, std::string_view secret) const {
  if (auto s = CheckAccount(account); !s) return s;
  if (secret.size() > kMaxSecret) {
    return Errorf("keychain: a secret may hold at most %d bytes", static_cast<int>(kMaxSecret));
  }
  auto dir = ServiceDir(*env_, root_, true);
  if (!dir) return dir.error();
  const std::string path = *dir + "/" + std::string(account);
  const std::string tmp = *dir + "/." + std::string(account) + ".tmp-" +
                          tavik::crypto::LowerHex(tavik::crypto::MustRandomBytes(8));
  {
    auto f = env_->Open(tmp, {.create = true, .exclusive = true, .no_follow = true, .mode = 0600});
    if (!f) return SysError("create", tmp, f.error());
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(secret.data()),
                                         secret.size());
    if (auto st = (*f)->WriteAt(0, bytes); !st) {
      (void)env_->Remove(tmp);
      return SysError("write", tmp, st.error());
    }
    if (auto st = (*f)->Sync(); !st) {
      (void)env_->Remove(tmp);
      return SysError("fsync", tmp, st.error());
    }
  }
  if (auto st = env_->Rename(tmp, path); !st) {
    (void)env_->Remove(tmp);
    return SysError("rename", path, st.error());
  }
  if (auto st = env_->SyncDir(*dir); !st) return SysError("fsync", *dir, st.error());
  return {};
}

Status FileStore::Delete(std::string_view account) const {
  if (auto s = CheckAccount(account); !s) return s;
  auto dir = ServiceDir(*env_, root_, false);
  if (!dir) return dir.error();
  if (dir->empty()) return {};
  const std::string path = *dir + "/" + std::string(account);
  if (auto st = env_->Remove(path); !st) {
    if (storage::IsNotExist(st.error())) return {};
    return SysError("remove", path, st.error());
  }
  if (auto st = env_->SyncDir(*dir); !st) return SysError("fsync", *dir, st.error());
  return {};
}

}  // namespace kovra::keychain

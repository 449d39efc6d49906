// Backups: a consistent copy of the container as one encrypted, authenticated, compressed
// stream, copied from the data files as a checkpoint left them while commits go on.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>

#include "base/format.h"
#include "crypto/random.h"
#include "crypto/secure.h"
#include "kovra/backup/stream.h"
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
  ~WipedKey() { tavik::crypto::Wipe(bytes); }
};

// A data file opened at the snapshot, with its size then.
struct Source {
  std::string name;  // relative to the container, "/" separated
  std::unique_ptr<storage::File> file;
  uint64_t size = 0;
};

// Depth first, entries of each directory in lexical order; regular files ending in ".db",
// each opened at once so that a file removed later (a dropped schema) is still read whole.
Status Walk(storage::Env& env, const std::string& root, const std::string& rel,
            std::vector<Source>& out) {
  const std::string dir = rel.empty() ? root : root + "/" + rel;
  auto list = env.List(dir);
  if (!list.ok()) return list.error();
  std::vector<std::string> names;
  for (const auto& e : *list) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    const std::string r = rel.empty() ? n : rel + "/" + n;
    const std::string full = root + "/" + r;
    auto st = env.Lstat(full);
    if (!st.ok()) return st.error();
    if (st->kind == storage::FileKind::kDir) {
      if (auto s = Walk(env, root, r, out); !s) return s;
    } else if (st->kind == storage::FileKind::kFile && n.size() >= 3 && n.ends_with(".db")) {
      auto f = env.Open(full, {.read_only = true, .no_follow = true});
      if (!f.ok()) return f.error();
      auto size = (*f)->Size();
      if (!size.ok()) return size.error();
      out.push_back({r, std::move(*f), *size});
    }
  }
  return {};
}

// Copies one data file into the archive, as large as it was at the snapshot.
Status AddFile(TarWriter& tar, Source& src, const std::string& dir) {
  if (auto s = tar.Begin(src.name, src.size); !s) return s;
  std::vector<uint8_t> buf(256 * 1024);
  for (uint64_t at = 0; at < src.size;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(src.size - at, buf.size()));
    auto n = src.file->ReadAt(at, std::span<uint8_t>(buf.data(), want));
    if (!n.ok()) return n.error();
    if (*n == 0) {
      return tavik::base::Errorf("read %s/%s: file shrank during the backup", dir, src.name);
    }
    if (auto s = tar.Write(std::span<const uint8_t>(buf.data(), *n)); !s) return s;
    at += *n;
  }
  return tar.End();
}

}  // namespace

Status DB::Backup(const std::function<Status(std::span<const uint8_t>)>& write,
                  std::string_view passphrase) {
  if (auto st = ValidPassphrase(passphrase); !st) return st;
  // The slow key derivations run before anything is held. They take every processor for a
  // moment, so they run as the compression does, below the writers that go on meanwhile.
  auto derive = [&](const keys::KDF& kdf, WipedKey& out) -> Status {
    Status st;
    backup::RunBesideWriters([&] {
      auto k = keys::FromPassphrase(passphrase, kdf);
      if (!k) {
        st = k.error();
      } else {
        out.bytes = std::move(*k);
      }
    });
    return st;
  };
  const keys::KDF kdf = key_kdf_ ? *key_kdf_ : keys::DefaultKDF();
  WipedKey key;
  if (auto st = derive(kdf, key); !st) return st;
  auto check = backup::Check(key.bytes);
  if (!check) return check.error();
  storage::Info info = store_->GetInfo();
  if (info.Encrypted()) {
    keys::KDF inner = kdf;
    if (key_kdf_) {
      tavik::crypto::MustFillRandom(inner.Salt);
    } else {
      inner = keys::DefaultKDF();
    }
    WipedKey kek;
    if (auto st = derive(inner, kek); !st) return st;
    auto wrapped = keys::Wrap(kek.bytes, dek_, info.ContainerID);
    if (!wrapped) return wrapped.error();
    info.KeySource = "passphrase";
    info.KeyRef.clear();
    info.WrappedKey = std::move(*wrapped);
    info.KDFSalt = keys::Base64(inner.Salt);
    info.KDFMemory = inner.Memory;
    info.KDFTime = inner.Time;
    info.KDFThreads = inner.Threads;
  }

  // The snapshot: the log folded, with writers going on, into the data files, which then hold
  // exactly the commits published at the fold's end, every one acknowledged before this call
  // among them; the hold keeps later folds off them while they are copied, and commits go on
  // into the log meanwhile. The files are opened under the store's lock at the hold, before a
  // later commit that drops a schema can remove them.
  {
    std::shared_lock l(mu_);
    if (closed_) return ErrClosed;
  }
  std::vector<Source> files;
  int64_t nanos = 0;
  auto hold = store_->CheckpointAndHold([&]() -> Status {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    return Walk(store_->FileSystem(), store_->Dir(), "", files);
  });
  if (!hold) return hold.error();
  const int64_t mtime = (nanos + 500000000) / 1000000000;

  std::string header = tavik::base::Sprintf(
      "{\"format\":1,\"created\":\"%s\",\"source_encrypted\":%s,\"kdf_salt\":\"%s\","
      "\"kdf_memory\":%d,\"kdf_time\":%d,\"kdf_threads\":%d,\"check\":\"%s\"}",
      backup::TimeText(nanos), info.Encrypted() ? "true" : "false", keys::Base64(kdf.Salt),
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
  for (Source& src : files) {
    if (auto st = AddFile(tar, src, store_->Dir()); !st) return st;
    src.file.reset();
  }
  if (auto st = tar.Close(); !st) return st;
  if (auto st = gz.Close(); !st) return st;
  return seal.Close();
}

Status DB::BackupFile(const std::string& path, std::string_view passphrase) {
  if (auto st = ValidPassphrase(passphrase); !st) return st;
  return backup::WriteNewFile(store_->FileSystem(), path,
                              [&](const backup::Sink& write) { return Backup(write, passphrase); });
}

}  // namespace kovra

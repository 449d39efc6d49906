#include "kovra/storage/state.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "kovra/storage/crc32c.h"
#include "kovra/storage/info.h"
#include "kovra/storage/le.h"

namespace kovra::storage {

namespace {

constexpr uint8_t kMagic[8] = {'K', 'O', 'V', 'S', 'T', 'A', 'T', 0x01};

Error Damaged() { return Errorf("%w: %s is damaged", ErrCorrupt, kStateFile); }

}  // namespace

// state = magic log_salt next_salt first_tx n_info {crc} n_files {len path} crc
Bytes EncodeState(const ContainerState& st) {
  Bytes out(std::begin(kMagic), std::end(kMagic));
  out.insert(out.end(), st.log_salt.begin(), st.log_salt.end());
  out.insert(out.end(), st.next_salt.begin(), st.next_salt.end());
  auto put = [&](uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(uint8_t(v >> (8 * i)));
  };
  put(st.first_tx, 8);
  put(st.info_crcs.size(), 2);
  for (uint32_t c : st.info_crcs) put(c, 4);
  put(st.files.size(), 4);
  for (const std::string& f : st.files) {
    put(f.size(), 2);
    out.insert(out.end(), f.begin(), f.end());
  }
  put(Crc32c(out), 4);
  return out;
}

Result<ContainerState> DecodeState(std::span<const uint8_t> b) {
  if (b.size() < 8 + 16 + 8 + 2 + 4 + 4 || std::memcmp(b.data(), kMagic, 8) != 0 ||
      Crc32c(b.first(b.size() - 4)) != Get32(b.data() + b.size() - 4)) {
    return Damaged();
  }
  b = b.first(b.size() - 4);
  ContainerState st;
  size_t at = 8;
  auto need = [&](size_t n) { return at + n <= b.size(); };
  std::copy_n(b.data() + at, 8, st.log_salt.begin());
  std::copy_n(b.data() + at + 8, 8, st.next_salt.begin());
  st.first_tx = Get64(b.data() + at + 16);
  at += 24;
  const size_t infos = Get16(b.data() + at);
  at += 2;
  if (!need(4 * infos + 4)) return Damaged();
  for (size_t i = 0; i < infos; ++i, at += 4) st.info_crcs.push_back(Get32(b.data() + at));
  const size_t files = Get32(b.data() + at);
  at += 4;
  for (size_t i = 0; i < files; ++i) {
    if (!need(2)) return Damaged();
    const size_t n = Get16(b.data() + at);
    at += 2;
    if (!need(n)) return Damaged();
    st.files.emplace(reinterpret_cast<const char*>(b.data() + at), n);
    at += n;
  }
  if (at != b.size()) return Damaged();
  return st;
}

Result<std::optional<ContainerState>> ReadState(Env& env, const std::string& dir) {
  auto bytes = ReadWholeFile(env, dir + "/" + kStateFile);
  if (!bytes.ok()) {
    // Nothing there, or a path that is no directory (a single-file database to convert).
    if (IsNotExist(bytes.error()) || ErrnoOf(bytes.error()) == ENOTDIR) {
      return std::optional<ContainerState>();
    }
    return bytes.error();
  }
  auto st = DecodeState(*bytes);
  if (!st.ok()) return st.error();
  return std::optional<ContainerState>(std::move(*st));
}

Status ReplaceFile(Env& env, const std::string& dir, const std::string& name,
                   std::span<const uint8_t> bytes) {
  const std::string path = dir + "/" + name;
  const std::string tmp = path + ".tmp";
  {
    auto f = env.Open(tmp, {.create = true, .truncate = true, .mode = 0600});
    if (!f.ok()) return f.error();
    if (auto st = (*f)->WriteAt(0, bytes); !st.ok()) return st;
    if (auto st = (*f)->Sync(); !st.ok()) return st;
  }
  if (auto st = env.Rename(tmp, path); !st.ok()) return st;
  return env.SyncDir(dir);
}

Status WriteState(Env& env, const std::string& dir, const ContainerState& st) {
  return ReplaceFile(env, dir, kStateFile, EncodeState(st));
}

Result<uint32_t> InfoFileCrc(Env& env, const std::string& dir) {
  auto bytes = ReadWholeFile(env, dir + "/" + kInfoFile);
  if (!bytes.ok()) return bytes.error();
  return Crc32c(*bytes);
}

Status CheckInfoFile(Env& env, const std::string& dir) {
  auto st = ReadState(env, dir);
  if (!st.ok()) return WithAdvice(st.error(), dir);
  if (!*st || (*st)->info_crcs.empty()) return {};
  auto crc = InfoFileCrc(env, dir);
  // A missing or unreadable file is reported by the reader of the information file.
  if (!crc.ok()) return {};
  const auto& known = (*st)->info_crcs;
  if (std::find(known.begin(), known.end(), *crc) != known.end()) return {};
  return WithAdvice(Errorf("%w: %s is not the file this container wrote (changed, damaged or "
                           "replaced by an older copy)",
                           ErrCorrupt, kInfoFile),
                    dir);
}

std::string RestoreAdvice(const std::string& dir) {
  return "the container " + dir +
         " is damaged: restore it from a backup (docs/kovra-recovery.md tells what else can "
         "be done)";
}

Error WithAdvice(const Error& err, const std::string& dir, bool damage) {
  if (!(damage || Is(err, ErrCorrupt)) ||
      err.Message().find("restore it from a backup") != std::string::npos) {
    return err;
  }
  return Errorf("%w; %s", err, RestoreAdvice(dir));
}

}  // namespace kovra::storage

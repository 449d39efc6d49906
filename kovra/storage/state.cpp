/*
 * Encodes, decodes and durably replaces the record a container keeps beside its log, and judges
 * wal.log and kovra.toml against it. ReadState passes the raw bytes to DecodeState; WriteState
 * sends EncodeState's output through ReplaceFile. Log generations are told apart by salt:
 * NextGeneration moves a record along the list of salts drawn ahead, SaltAge places a log's salt
 * in that list, and CheckStateAge turns the place into a refusal. Nothing is kept between calls
 * and no lock is taken, so callers must serialize writes of the record.
 */
#include "kovra/storage/state.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "kovra/storage/crc32c.h"
#include "kovra/storage/info.h"
#include "kovra/storage/le.h"

namespace kovra::storage {

namespace {

constexpr uint8_t kMagicV1[8] = {'K', 'O', 'V', 'S', 'T', 'A', 'T', 0x01};
constexpr uint8_t kMagic[8] = {'K', 'O', 'V', 'S', 'T', 'A', 'T', 0x02};

// Wraps ErrCorrupt, which Store::Open tests for to decide whether recovery may write the record
// anew.
Error Damaged() { return Errorf("%w: %s is damaged", ErrCorrupt, kStateFile); }

// Reads the fields of a record in order, failing once past the end.
struct Reader {
  std::span<const uint8_t> b;
  size_t at = 0;
  bool bad = false;
  // Failure is sticky: once bad is set each later read yields zeros or empty text, so DecodeState
  // can read on and test bad once at the end.
  bool Need(size_t n) {
    if (at + n > b.size()) bad = true;
    return !bad;
  }
  uint64_t Num(int bytes) {
    if (!Need(size_t(bytes))) return 0;
    uint64_t v = 0;
    // Least significant byte first, mirroring put in EncodeState: the bytes 34 12 (hex) read as
    // 0x1234.
    for (int i = 0; i < bytes; ++i) v |= uint64_t(b[at + size_t(i)]) << (8 * i);
    at += size_t(bytes);
    return v;
  }
  Salt Take() {
    Salt s{};
    if (Need(8)) std::copy_n(b.data() + at, 8, s.begin());
    at += bad ? 0 : 8;
    return s;
  }
  std::string Text() {
    const size_t n = Num(2);
    if (!Need(n)) return {};
    std::string t(reinterpret_cast<const char*>(b.data() + at), n);
    at += n;
    return t;
  }
};

}  // namespace

// state = magic log_salt next_salt n_later {salt} n_past {salt} first_tx log_bytes flags
//         n_info {crc} n_files {len path} n_sums {len path crc} crc
Bytes EncodeState(const ContainerState& st) {
  // Only the newer layout is written, so a record read with kMagicV1 changes format at its next
  // save.
  Bytes out(std::begin(kMagic), std::end(kMagic));
  auto put = [&](uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(uint8_t(v >> (8 * i)));
  };
  auto salt = [&](const Salt& s) { out.insert(out.end(), s.begin(), s.end()); };
  auto text = [&](const std::string& t) {
    put(t.size(), 2);
    out.insert(out.end(), t.begin(), t.end());
  };
  salt(st.log_salt);
  salt(st.next_salt);
  // Two bytes are enough for the salt counts: NextGeneration leaves at most 63 later salts (64
  // ahead, less next_salt) and 64 past ones.
  put(st.later_salts.size(), 2);
  for (const Salt& s : st.later_salts) salt(s);
  put(st.past_salts.size(), 2);
  for (const Salt& s : st.past_salts) salt(s);
  put(st.first_tx, 8);
  put(st.log_bytes, 8);
  put(st.folding ? 1 : 0, 1);
  put(st.info_crcs.size(), 2);
  for (uint32_t c : st.info_crcs) put(c, 4);
  put(st.files.size(), 4);
  for (const std::string& f : st.files) text(f);
  put(st.sums.size(), 4);
  for (const auto& [f, crc] : st.sums) {
    text(f);
    put(crc, 4);
  }
  // The checksum is computed before its own four bytes are appended, so it covers everything
  // before it, the magic included.
  put(Crc32c(out), 4);
  return out;
}

Result<ContainerState> DecodeState(std::span<const uint8_t> b) {
  // The size test comes first because the subtractions would wrap on input shorter than a magic
  // and a checksum.
  if (b.size() < 8 + 4 || Crc32c(b.first(b.size() - 4)) != Get32(b.data() + b.size() - 4)) {
    return Damaged();
  }
  const bool v1 = std::memcmp(b.data(), kMagicV1, 8) == 0;
  if (!v1 && std::memcmp(b.data(), kMagic, 8) != 0) return Damaged();
  Reader r{b.first(b.size() - 4), 8};
  ContainerState st;
  st.log_salt = r.Take();
  st.next_salt = r.Take();
  if (!v1) {
    // Testing r.bad in the loop stops a count larger than the remaining bytes at the end of the
    // data.
    for (size_t n = r.Num(2); n > 0 && !r.bad; --n) st.later_salts.push_back(r.Take());
    for (size_t n = r.Num(2); n > 0 && !r.bad; --n) st.past_salts.push_back(r.Take());
  }
  st.first_tx = r.Num(8);
  if (!v1) {
    st.log_bytes = r.Num(8);
    st.folding = r.Num(1) != 0;
  } else {
    // An older Kovra's record says nothing of a fold: one may have been cut short.
    st.folding = true;
  }
  for (size_t n = r.Num(2); n > 0 && !r.bad; --n) st.info_crcs.push_back(uint32_t(r.Num(4)));
  for (size_t n = r.Num(4); n > 0 && !r.bad; --n) st.files.insert(r.Text());
  if (!v1) {
    for (size_t n = r.Num(4); n > 0 && !r.bad; --n) {
      std::string f = r.Text();
      st.sums[f] = uint32_t(r.Num(4));
    }
  }
  // Leftover bytes are refused as well as missing ones: a record must be consumed exactly.
  if (r.bad || r.at != r.b.size()) return Damaged();
  return st;
}

// With log A, next B and later C, D, moving to C puts A then B behind, keeps D as next and draws
// 63 new salts after it. A salt found nowhere ahead puts only A behind and discards the whole
// forecast.
void NextGeneration(ContainerState& st, const Salt& salt) {
  // Makes the call harmless when the generation has not changed, as when OpenLog runs it on a log
  // that is still the recorded one.
  if (salt == st.log_salt) return;
  auto behind = [&](const Salt& s) {
    // An all-zero salt stands for none recorded and must not take a place in the history.
    if (s == Salt{}) return;
    st.past_salts.push_back(s);
    if (st.past_salts.size() > kSaltsBehind) st.past_salts.erase(st.past_salts.begin());
  };
  std::vector<Salt> ahead;
  if (st.next_salt != Salt{}) ahead.push_back(st.next_salt);
  ahead.insert(ahead.end(), st.later_salts.begin(), st.later_salts.end());
  behind(st.log_salt);
  auto at = std::find(ahead.begin(), ahead.end(), salt);
  if (at != ahead.end()) {
    for (auto it = ahead.begin(); it != at; ++it) behind(*it);
    ahead.erase(ahead.begin(), at + 1);
  } else {
    ahead.clear();
  }
  st.log_salt = salt;
  while (ahead.size() < kSaltsAhead) {
    Salt s = NewSalt(salt);
    // A repeated salt is drawn again, since SaltAge could not tell two equal entries apart.
    if (std::find(ahead.begin(), ahead.end(), s) == ahead.end()) ahead.push_back(s);
  }
  st.next_salt = ahead.front();
  st.later_salts.assign(ahead.begin() + 1, ahead.end());
}

int SaltAge(const ContainerState& st, const Salt& salt) {
  if (salt == st.log_salt) return 0;
  if (salt == st.next_salt) return 1;
  for (size_t i = 0; i < st.later_salts.size(); ++i) {
    // later_salts[0] is two generations on, as next_salt holds place 1.
    if (st.later_salts[i] == salt) return int(i) + 2;
  }
  if (std::find(st.past_salts.begin(), st.past_salts.end(), salt) != st.past_salts.end()) {
    return -1;
  }
  return -2;
}

std::optional<Salt> LogSalt(Env& env, const std::string& dir) {
  auto f = env.Open(dir + "/wal.log", {});
  if (!f.ok()) return std::nullopt;
  Bytes h(kWalHeader);
  auto n = (*f)->ReadAt(0, h);
  // A short header gives nothing, like a log that cannot be opened, so CheckStateAge passes and
  // OpenLog judges the log's length itself.
  if (!n.ok() || *n < kWalHeader) return std::nullopt;
  return HeaderSalt(h);
}

Status CheckStateAge(Env& env, const std::string& dir, const ContainerState& st) {
  auto salt = LogSalt(env, dir);
  if (!salt) return {};
  // One generation ahead is what a fold cut short between the log's reset and its record
  // leaves, and the record then says that it was folding.
  const int age = SaltAge(st, *salt);
  // Ages 0 and below pass because the record is not the older one there; OpenLog handles older and
  // unknown logs. A first-format record decodes with folding set, so it passes at age 1 too.
  if (age < 1 || (age == 1 && st.folding)) return {};
  return WithAdvice(Errorf("%w: %s is older than wal.log beside it (an older copy was put back); "
                           "the log is whole",
                           ErrCorrupt, kStateFile),
                    dir);
}

uint32_t SumCrc(std::span<const uint8_t> bytes) { return Crc32c(bytes); }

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
  // The temporary name is fixed, so two replacements of one name must not overlap. One left by a
  // failed attempt is truncated by the next.
  const std::string tmp = path + ".tmp";
  {
    auto f = env.Open(tmp, {.create = true, .truncate = true, .mode = 0600});
    if (!f.ok()) return f.error();
    if (auto st = (*f)->WriteAt(0, bytes); !st.ok()) return st;
    // The bytes must be on disk before the rename, or a crash could leave the final name on
    // incomplete contents.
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
  if (!*st) return {};
  // An older record may list an older kovra.toml: the record is what is wrong then.
  if (auto age = CheckStateAge(env, dir, **st); !age.ok()) return age;
  if ((*st)->info_crcs.empty()) return {};
  auto crc = InfoFileCrc(env, dir);
  // A missing or unreadable file is reported by the reader of the information file.
  if (!crc.ok()) return {};
  const auto& known = (*st)->info_crcs;
  // Several checksums may be listed: SetKeyInfo records the old and new texts together while it
  // replaces the file, so a crash on either side of the rename still matches.
  if (std::find(known.begin(), known.end(), *crc) != known.end()) return {};
  return WithAdvice(Errorf("%w: %s is not the file this container wrote (changed, damaged or "
                           "replaced by an older copy)",
                           ErrCorrupt, kInfoFile),
                    dir);
}

std::string RestoreAdvice(const std::string& dir) {
  // WithAdvice searches for phrases of this text to avoid adding it twice, so a change of wording
  // here must be made there too.
  return "the container " + dir +
         " is damaged: restore it from a backup (docs/kovra-recovery.md tells what else can "
         "be done)";
}

Error WithAdvice(const Error& err, const std::string& dir, bool damage) {
  // An error that already says how to get the data back keeps its own way.
  if (!(damage || Is(err, ErrCorrupt)) ||
      err.Message().find("restore it from a backup") != std::string::npos ||
      err.Message().find("docs/kovra-recovery.md") != std::string::npos) {
    return err;
  }
  // Wrapping with %w keeps the original cause visible to Is.
  return Errorf("%w; %s", err, RestoreAdvice(dir));
}

}  // namespace kovra::storage

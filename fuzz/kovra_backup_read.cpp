// Backup bytes from outside through the reader that `kovra verify` and `kovra restore` use: the
// prefix and its header, the key check, the sealed chunks, then the gzip stream and the tar
// archive inside. The first input byte picks what the rest is:
//   0  a whole backup file (the seeds are real backups, whose key is derived once and kept);
//   1  the compressed stream, sealed here under a fixed key;
//   2  the archive, compressed and sealed here (its headers' checksums made right first);
//   3  files, archived by the writer, compressed and sealed here: they must come back exactly
//      when the reader's rules accept their names, and a stream with one byte changed or cut
//      short must be refused.
// The second byte caps how much one read returns. Whatever the input, the files handed on
// must be well formed: begun one at a time, "kovra.toml" first, then clean ".db" paths each
// once, with exactly the bytes their headers announced.

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/backup_files.h"
#include "kovra/backup/restore.h"
#include "kovra/backup/stream.h"
#include "kovra/keys/keys.h"
#include "kovra/storage/info.h"
#include "kovra/storage/store.h"

namespace {

using kovra::fuzz::File;
using kovra::fuzz::FilesOf;
using kovra::fuzz::LE;

using namespace kovra;

// The passphrase of the seed backups under fuzz/corpus/kovra_backup_read.
constexpr std::string_view kSeedPassphrase = "fuzzing passphrase";

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "backup reader: %s\n", what);
  std::abort();
}

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Holds what the reader hands on and checks that it is well formed.
class CheckedSink final : public backup::FileSink {
 public:
  tavik::base::Status Begin(const std::string& name, uint64_t size) override {
    Check(!open_, "a file begins inside another");
    if (files_.empty()) {
      Check(name == storage::kInfoFile, "the first file is not the information file");
    } else {
      Check(storage::Store::ValidPath(name).ok(), "a file name is not a clean data-file path");
    }
    Check(names_.insert(name).second, "a file comes twice");
    files_.push_back({name, {}});
    open_ = true;
    want_ = size;
    got_ = 0;
    return {};
  }
  tavik::base::Status Write(std::span<const uint8_t> b) override {
    Check(open_, "bytes outside a file");
    got_ += b.size();
    Check(got_ <= want_, "a file gets more bytes than announced");
    // Only small files are kept whole, for the round trip's comparison.
    if (want_ <= (64 << 10)) files_.back().data.append(reinterpret_cast<const char*>(b.data()), b.size());
    return {};
  }
  tavik::base::Status End() override {
    Check(open_ && got_ == want_, "a file ends with other than its announced bytes");
    open_ = false;
    return {};
  }
  // After a read that succeeded.
  void Whole() const {
    Check(!open_, "a read succeeded inside a file");
    Check(!files_.empty(), "a read succeeded without the information file");
  }
  const std::vector<File>& files() const { return files_; }

 private:
  std::vector<File> files_;
  std::set<std::string> names_;
  bool open_ = false;
  uint64_t want_ = 0, got_ = 0;
};

// Reads `bytes` at most `slice` bytes at a time (0: as much as asked).
backup::Reader SliceReader(std::string_view bytes, size_t slice) {
  return [bytes, slice, at = size_t{0}](std::span<uint8_t> buf) mutable -> tavik::base::Result<size_t> {
    size_t n = std::min(buf.size(), bytes.size() - at);
    if (slice != 0) n = std::min(n, slice);
    std::memcpy(buf.data(), bytes.data() + at, n);
    at += n;
    return n;
  };
}

// A fixed key and a prefix whose key check it passes, for the streams sealed here.
struct Sealed {
  std::array<uint8_t, 32> key{};
  std::string prefix;
  Sealed() {
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 13 + 5);
    auto check = backup::Check(key);
    Check(check.ok(), "a key check is made");
    const std::string header =
        "{\"format\":1,\"created\":\"2026-01-02T03:04:05Z\",\"source_encrypted\":false,"
        "\"kdf_salt\":\"AAAAAAAAAAAAAAAAAAAAAA==\",\"kdf_memory\":8192,\"kdf_time\":1,"
        "\"kdf_threads\":1,\"check\":\"" +
        *check + "\"}";
    prefix = std::string(backup::kMagic);
    for (int i = 0; i < 4; ++i) prefix += static_cast<char>(header.size() >> (8 * i));
    prefix += header;
  }
  static const Sealed& Get() {
    static const Sealed s;
    return s;
  }
};

// Seals `plain` (compressed here first when `gzip`) after the fixed prefix.
std::string Seal(std::string_view plain, bool gzip) {
  const Sealed& s = Sealed::Get();
  std::string stream = s.prefix;
  backup::SealWriter seal(
      [&](std::span<const uint8_t> b) {
        stream.append(reinterpret_cast<const char*>(b.data()), b.size());
        return tavik::base::Status();
      },
      s.key, s.prefix);
  if (gzip) {
    backup::GzipWriter gz(seal);
    Check(gz.Write(Bytes(plain)).ok() && gz.Close().ok(), "the archive compresses");
  } else {
    Check(seal.Write(Bytes(plain)).ok(), "the stream seals");
  }
  Check(seal.Close().ok(), "the stream seals");
  return stream;
}

// Gives every block that reads as a ustar header its right checksum, so that mutations of a
// header's other fields and of the records after it reach the reader past that check.
std::string WithTarSums(std::string_view in) {
  std::string t(in);
  for (size_t at = 0; at + 512 <= t.size(); at += 512) {
    char* h = t.data() + at;
    if (std::memcmp(h + 257, "ustar", 5) != 0) continue;
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (size_t i = 0; i < 512; ++i) sum += static_cast<unsigned char>(h[i]);
    char field[8];
    std::snprintf(field, sizeof field, "%06o", sum & 0777777);
    std::memcpy(h + 148, field, 7);
  }
  return t;
}

// Reads a whole stream; the files handed on when it was accepted.
std::optional<std::vector<File>> ReadStream(std::string_view stream, size_t slice,
                                            std::span<const uint8_t> key) {
  const backup::Reader in = SliceReader(stream, slice);
  auto prefix = backup::ReadPrefix(in);
  if (!prefix) return std::nullopt;
  if (!backup::CheckKey(*prefix, key).ok()) return std::nullopt;
  CheckedSink sink;
  if (!backup::ReadChunks(in, *prefix, key, sink).ok()) return std::nullopt;
  sink.Whole();
  return sink.files();
}

// The key of a whole backup under the seeds' passphrase, derived at most once per salt and
// costs (no dearer than a new backup's) and kept, so mutated seeds reach the chunks.
std::span<const uint8_t> KeyOf(const backup::Prefix& p) {
  static std::map<std::string, storage::Bytes> keys;
  static const storage::Bytes none(32, 0);
  const keys::KDF usual = keys::DefaultKDF();
  if (p.kdf.Memory > usual.Memory || p.kdf.Time > usual.Time || p.kdf.Threads > usual.Threads) {
    return none;
  }
  const std::string id = std::string(p.kdf.Salt.begin(), p.kdf.Salt.end()) + "/" +
                         std::to_string(p.kdf.Memory) + "/" + std::to_string(p.kdf.Time) + "/" +
                         std::to_string(p.kdf.Threads);
  if (auto it = keys.find(id); it != keys.end()) return it->second;
  if (keys.size() >= 16) return none;
  auto k = keys::FromPassphrase(kSeedPassphrase, p.kdf);
  if (!k) return none;
  return keys.emplace(id, std::move(*k)).first->second;
}

void WholeFile(std::string_view bytes, size_t slice) {
  const backup::Reader in = SliceReader(bytes, slice);
  auto prefix = backup::ReadPrefix(in);
  if (!prefix) return;
  const auto key = KeyOf(*prefix);
  if (!backup::CheckKey(*prefix, key).ok()) return;
  CheckedSink sink;
  if (backup::ReadChunks(in, *prefix, key, sink).ok()) sink.Whole();
}

// Whether the reader's rules take these names: the information file first, then clean data-file
// paths, none twice.
bool Acceptable(const std::vector<File>& files) {
  if (files.empty() || files[0].name != storage::kInfoFile) return false;
  std::set<std::string> seen;
  for (size_t i = 1; i < files.size(); ++i) {
    if (!storage::Store::ValidPath(files[i].name).ok() || !seen.insert(files[i].name).second) {
      return false;
    }
  }
  return true;
}

void RoundTrip(std::string_view in, size_t slice) {
  if (in.size() < 4) return;
  const uint64_t tamper = LE(in, 0, 4);
  const std::vector<File> files = FilesOf(in.substr(4));
  std::string archive;
  {
    const Sealed& s = Sealed::Get();
    archive = s.prefix;
    backup::SealWriter seal(
        [&](std::span<const uint8_t> b) {
          archive.append(reinterpret_cast<const char*>(b.data()), b.size());
          return tavik::base::Status();
        },
        s.key, s.prefix);
    backup::GzipWriter gz(seal);
    backup::TarWriter tar(gz, 1767323045);
    for (const File& f : files) {
      // The writer refuses a name it cannot store; nothing else.
      if (!tar.Begin(f.name, f.data.size()).ok()) return;
      Check(tar.Write(Bytes(f.data)).ok() && tar.End().ok(), "the writer takes a file");
    }
    Check(tar.Close().ok() && gz.Close().ok() && seal.Close().ok(), "the writer closes");
  }
  const auto key = Sealed::Get().key;
  const auto back = ReadStream(archive, slice, key);
  Check(back.has_value() == Acceptable(files), "a written backup is refused, or a bad one taken");
  if (back) Check(*back == files, "the files read back differ from those written");

  // Damage is never accepted: a byte changed anywhere, or the stream cut short.
  std::string changed = archive;
  changed[tamper % changed.size()] ^= static_cast<char>(1 + (tamper >> 24) % 255);
  Check(!ReadStream(changed, slice, key), "a changed backup is accepted");
  Check(!ReadStream(std::string_view(archive).substr(0, tamper % archive.size()), slice, key),
        "a cut backup is accepted");
}

// Once per process: a stream of two chunks reads back, and with its chunks swapped, the first
// dropped or the second repeated it does not.
void TwoChunks() {
  std::string big(backup::kChunkSize + 5000, '\0');
  uint64_t x = 0x9e3779b97f4a7c15;
  for (size_t i = 0; i + 8 <= big.size(); i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(big.data() + i, &x, 8);
  }
  // A stored (uncompressed) archive of random bytes: the compressed stream outgrows one chunk.
  std::string stream;
  {
    const Sealed& s = Sealed::Get();
    stream = s.prefix;
    backup::SealWriter seal(
        [&](std::span<const uint8_t> b) {
          stream.append(reinterpret_cast<const char*>(b.data()), b.size());
          return tavik::base::Status();
        },
        s.key, s.prefix);
    backup::GzipWriter gz(seal);
    backup::TarWriter w(gz, 1);
    Check(w.Begin("kovra.toml", 2).ok() && w.Write(Bytes("x\n")).ok() && w.End().ok(), "info");
    Check(w.Begin("s/big.db", big.size()).ok() && w.Write(Bytes(big)).ok() && w.End().ok(),
          "big");
    Check(w.Close().ok() && gz.Close().ok() && seal.Close().ok(), "closes");
  }
  const auto key = Sealed::Get().key;
  const auto back = ReadStream(stream, 0, key);
  Check(back && back->size() == 2 && (*back)[1].name == "s/big.db", "two chunks read back");
  const size_t p = Sealed::Get().prefix.size();
  const size_t first = 4 + LE(stream, p, 4);
  const std::string c0 = stream.substr(p, first), c1 = stream.substr(p + first);
  const std::string head = stream.substr(0, p);
  Check(!ReadStream(head + c1 + c0, 0, key), "swapped chunks are accepted");
  Check(!ReadStream(head + c1, 0, key), "a stream without its first chunk is accepted");
  Check(!ReadStream(head + c0 + c0 + c1, 0, key), "a repeated chunk is accepted");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool two_chunks = (TwoChunks(), true);
  (void)two_chunks;
  if (size < 2) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data + 2), size - 2);
  const size_t slice = data[1] == 0 ? 0 : data[1] % 64 + 1;
  switch (data[0] % 4) {
    case 0:
      WholeFile(in, slice);
      break;
    case 1:
      (void)ReadStream(Seal(in, false), slice, Sealed::Get().key);
      break;
    case 2:
      (void)ReadStream(Seal(WithTarSums(in), true), slice, Sealed::Get().key);
      break;
    default:
      RoundTrip(in, slice);
  }
  return 0;
}

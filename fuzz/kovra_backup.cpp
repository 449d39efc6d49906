// A backup stream built from arbitrary files and read back the way a restore tool reads one
// (prefix digest, sealed chunks, gzip, tar with pax names): every name and byte comes back, the
// information file and data-file headers inside go through their parsers, and a stream with
// one byte changed or its last chunk dropped is refused.
#include <zlib.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto/aead.h"
#include "crypto/digest.h"
#include "fuzz/backup_files.h"
#include "kovra/backup/archive_testing.h"
#include "kovra/backup/stream.h"
#include "kovra/storage/info.h"
#include "kovra/storage/page.h"

namespace {

using kovra::fuzz::File;
using kovra::fuzz::FilesOf;
using kovra::fuzz::LE;

using namespace kovra;

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The plaintext of the records after the prefix, or none when any chunk fails.
std::optional<std::string> OpenChunks(std::string_view records, std::span<const uint8_t> key,
                                      std::string_view prefix) {
  const tavik::crypto::Sha256Digest digest = tavik::crypto::Sha256Of(prefix);
  std::string out;
  size_t off = 0;
  uint64_t index = 0;
  for (; off < records.size(); ++index) {
    if (records.size() - off < 4) return std::nullopt;
    const uint64_t len = LE(records, off, 4);
    off += 4;
    if (len < backup::kNonce + backup::kTag || records.size() - off < len) return std::nullopt;
    const bool last = off + len == records.size();
    const auto ad = backup::ChunkAD(digest, index, last);
    std::string plain(len - backup::kNonce - backup::kTag, '\0');
    if (!tavik::crypto::Open(tavik::crypto::AeadKey(key.data(), tavik::crypto::kAeadKeySize),
                             Bytes(records.substr(off, len)), ad,
                             {reinterpret_cast<uint8_t*>(plain.data()), plain.size()})) {
      return std::nullopt;
    }
    // Every chunk but the last carries exactly one chunk's worth.
    if (!last && plain.size() != backup::kChunkSize) std::abort();
    out += plain;
    off += len;
  }
  if (index == 0) return std::nullopt;
  return out;
}

// Writes `files` as a backup stream and reads it back; `flags` and `tamper_at` pick the key and
// the damage done to a copy.
// Returns the number of chunks.
size_t RoundTrip(const std::vector<File>& files, int64_t mtime, uint8_t flags, size_t tamper_at) {
  std::array<uint8_t, 32> key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + flags);
  const std::string prefix = std::string(backup::kMagic) + std::string("\x02\0\0\0{}", 6);
  std::string stream;
  {
    backup::SealWriter seal(
        [&](std::span<const uint8_t> b) {
          stream.append(reinterpret_cast<const char*>(b.data()), b.size());
          return backup::Status();
        },
        key, prefix);
    // Short blocks on several workers, so that block joins fall inside headers and data.
    backup::GzipWriter gz(seal, {.threads = size_t(1 + (flags & 3)),
                                 .block = (flags & 4) != 0 ? 700 : size_t(1) << 20,
                                 .fail = {}});
    backup::TarWriter tar(gz, mtime);
    for (const File& f : files) {
      if (!tar.Begin(f.name, f.data.size()).ok()) std::abort();
      if (!tar.Write(Bytes(f.data)).ok() || !tar.End().ok()) std::abort();
    }
    if (!tar.Close().ok() || !gz.Close().ok() || !seal.Close().ok()) std::abort();
  }

  auto plain = OpenChunks(stream, key, prefix);
  if (!plain) std::abort();
  // One whole gzip stream of one whole archive, every file as written.
  const auto tarred = backup::test::Gunzip(*plain);
  if (!tarred) std::abort();
  const auto back = backup::test::Untar(*tarred);
  if (!back || back->size() != files.size()) std::abort();
  for (size_t i = 0; i < files.size(); ++i) {
    const backup::test::TarEntry& e = (*back)[i];
    if (e.name != files[i].name || e.data != files[i].data) std::abort();
    if (e.mode != 0600 || e.mtime != mtime) std::abort();
    if (e.name == storage::kInfoFile) (void)storage::ParseInfo(e.data);
    if (e.name.size() >= 3 && e.name.ends_with(".db")) (void)storage::DecodeHeader(Bytes(e.data));
  }

  // Damage is never accepted: one byte changed anywhere, or the last chunk gone.
  std::string changed = stream;
  changed[tamper_at % changed.size()] ^= static_cast<char>(1 + (flags >> 4));
  if (OpenChunks(changed, key, prefix)) std::abort();
  std::string other_prefix = prefix;
  other_prefix[tamper_at % prefix.size()] ^= 1;
  if (OpenChunks(stream, key, other_prefix)) std::abort();
  size_t last = 0, chunks = 0;
  for (size_t off = 0; off < stream.size(); off += 4 + LE(stream, off, 4), ++chunks) last = off;
  if (OpenChunks(std::string_view(stream).substr(0, last), key, prefix)) std::abort();
  return chunks;
}

// Over 1 MiB of random bytes: a stream of more than one chunk, checked once per process (each
// such round trip costs what thousands of small ones do).
void ManyChunks() {
  uint64_t x = 0x9e3779b97f4a7c15;
  File big{"schemas/big.db", std::string(backup::kChunkSize + 1000, '\0')};
  for (size_t i = 0; i + 8 <= big.data.size(); i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(big.data.data() + i, &x, 8);
  }
  if (RoundTrip({File{"kovra.toml", "format = 2\n"}, std::move(big)}, 1, 0x31, 12345) < 2) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool many_chunks = (ManyChunks(), true);
  (void)many_chunks;
  if (size < 10) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)RoundTrip(FilesOf(in.substr(9)), static_cast<int64_t>(LE(in, 1, 4)), data[0], LE(in, 5, 4));
  (void)backup::TimeText(static_cast<int64_t>(LE(in, 1, 8)));
  return 0;
}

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
#include "kovra/backup/stream.h"
#include "kovra/storage/info.h"
#include "kovra/storage/page.h"

namespace {

using namespace kovra;

struct File {
  std::string name, data;
};

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

uint64_t LE(std::string_view s, size_t off, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(s[off + i]);
  return v;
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

std::string Gunzip(std::string_view in) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) std::abort();
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[65536];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  inflateEnd(&z);
  if (rc != Z_STREAM_END || z.avail_in != 0) std::abort();  // one whole gzip stream
  return out;
}

uint64_t Octal(std::string_view field) {
  uint64_t v = 0;
  for (const char c : field) {
    if (c == '\0' || c == ' ') break;
    if (c < '0' || c > '7') std::abort();
    v = v * 8 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

// The files of a tar archive that the writer made; anything it would not write aborts.
std::vector<File> Untar(std::string_view t, int64_t mtime) {
  std::vector<File> out;
  std::optional<std::string> pax;
  size_t off = 0;
  for (;;) {
    if (t.size() - off < 512) std::abort();
    const std::string_view h = t.substr(off, 512);
    if (h.find_first_not_of('\0') == std::string_view::npos) break;
    auto text = [&](size_t at, size_t n) {
      const std::string_view f = h.substr(at, n);
      return std::string(f.substr(0, f.find('\0')));
    };
    unsigned sum = 8 * ' ';
    for (size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? 0 : uint8_t(h[i]);
    if (sum != Octal(h.substr(148, 8)) || text(257, 6) != "ustar") std::abort();
    if (Octal(h.substr(100, 8)) != 0600 || Octal(h.substr(136, 12)) != uint64_t(mtime))
      std::abort();
    const uint64_t size = Octal(h.substr(124, 12));
    if (t.size() - off - 512 < size) std::abort();
    std::string data(t.substr(off + 512, size));
    off += 512 + (size + 511) / 512 * 512;
    if (h[156] == 'x') {
      // "<len> path=<name>\n", the length counting the whole record.
      const size_t blank = data.find(' ');
      if (blank == std::string::npos || std::stoull(data.substr(0, blank)) != data.size() ||
          data.compare(blank, 6, " path=") != 0 || data.back() != '\n') {
        std::abort();
      }
      pax = data.substr(blank + 6, data.size() - blank - 7);
      continue;
    }
    if (h[156] != '0') std::abort();
    std::string name = text(0, 100);
    if (const std::string prefix = text(345, 155); !prefix.empty()) name = prefix + "/" + name;
    if (pax) name = *std::exchange(pax, std::nullopt);
    out.push_back({std::move(name), std::move(data)});
  }
  // Two zero blocks end the archive, and nothing follows them.
  if (t.size() - off != 1024 || t.substr(off).find_first_not_of('\0') != std::string_view::npos) {
    std::abort();
  }
  return out;
}

// Files from the input: a name of up to 299 bytes (never a NUL), then up to 4095 bytes of data.
std::vector<File> FilesOf(std::string_view in) {
  std::vector<File> files;
  while (in.size() >= 4 && files.size() < 16) {
    const size_t nlen = LE(in, 0, 2) % 300;
    const size_t dlen = LE(in, 2, 2) % 4096;
    in.remove_prefix(4);
    File f;
    f.name = std::string(in.substr(0, nlen));
    in.remove_prefix(std::min(nlen, in.size()));
    for (char& c : f.name) c = c == '\0' ? '_' : c;
    f.data = std::string(in.substr(0, dlen));
    in.remove_prefix(std::min(dlen, in.size()));
    files.push_back(std::move(f));
  }
  return files;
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
  const std::vector<File> back = Untar(Gunzip(*plain), mtime);
  if (back.size() != files.size()) std::abort();
  for (size_t i = 0; i < files.size(); ++i) {
    if (back[i].name != files[i].name || back[i].data != files[i].data) std::abort();
    const std::string& name = back[i].name;
    if (name == storage::kInfoFile) (void)storage::ParseInfo(back[i].data);
    if (name.size() >= 3 && name.ends_with(".db")) (void)storage::DecodeHeader(Bytes(back[i].data));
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

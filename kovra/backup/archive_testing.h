#pragma once

// Test-only: strict readers of the gzip and tar layers of a backup, written apart from the
// engine's reader so that tests and fuzzers check the writer against an independent reading.
// Each refuses (gives none) anything the writer would not write.

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kovra::backup::test {

// The bytes of exactly one whole gzip stream, with nothing after it.
inline std::optional<std::string> Gunzip(std::string_view in) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return std::nullopt;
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
  const bool whole = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  if (!whole) return std::nullopt;
  return out;
}

struct TarEntry {
  std::string name, data;
  unsigned mode = 0;
  int64_t mtime = 0;
};

// An octal header field, ended by NUL or blank; none for any other byte.
inline std::optional<uint64_t> TarOctal(std::string_view field) {
  uint64_t v = 0;
  for (const char c : field) {
    if (c == '\0' || c == ' ') break;
    if (c < '0' || c > '7') return std::nullopt;
    v = v * 8 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

// Whether an archive must be whole, or may be cut short (an archive the writer never closed).
enum class TarEnd { kWhole, kMayBeCut };

// The files of a ustar archive: regular files, long names in pax "path" records, checksums
// right, two zero blocks at the end and nothing after them. An archive that may be cut gives
// the whole entries before the cut.
inline std::optional<std::vector<TarEntry>> Untar(std::string_view t,
                                                  TarEnd end = TarEnd::kWhole) {
  const bool may_be_cut = end == TarEnd::kMayBeCut;
  std::vector<TarEntry> out;
  std::optional<std::string> pax;
  size_t off = 0;
  for (;;) {
    if (t.size() - off < 512) {
      if (may_be_cut) return out;
      return std::nullopt;
    }
    const std::string_view h = t.substr(off, 512);
    if (h.find_first_not_of('\0') == std::string_view::npos) break;
    auto text = [&](size_t at, size_t n) {
      const std::string_view f = h.substr(at, n);
      return std::string(f.substr(0, f.find('\0')));
    };
    unsigned sum = 8 * ' ';
    for (size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? 0 : uint8_t(h[i]);
    const auto stored_sum = TarOctal(h.substr(148, 8));
    const auto mode = TarOctal(h.substr(100, 8));
    const auto mtime = TarOctal(h.substr(136, 12));
    const auto size = TarOctal(h.substr(124, 12));
    if (!stored_sum || *stored_sum != sum || text(257, 6) != "ustar" || !mode || !mtime ||
        !size) {
      return std::nullopt;
    }
    if (t.size() - off - 512 < *size) {
      if (may_be_cut) return out;
      return std::nullopt;
    }
    std::string data(t.substr(off + 512, *size));
    off += 512 + (*size + 511) / 512 * 512;
    if (h[156] == 'x') {
      // "<len> path=<name>\n", the length counting the whole record.
      const size_t blank = data.find(' ');
      if (blank == std::string::npos || blank == 0 || blank > 20 ||
          data.find_first_not_of("0123456789") != blank ||
          std::stoull(data.substr(0, blank)) != data.size() ||
          data.compare(blank, 6, " path=") != 0 || data.back() != '\n') {
        return std::nullopt;
      }
      pax = data.substr(blank + 6, data.size() - blank - 7);
      continue;
    }
    if (h[156] != '0') return std::nullopt;
    std::string name = text(0, 100);
    if (const std::string prefix = text(345, 155); !prefix.empty()) name = prefix + "/" + name;
    if (pax) name = *std::exchange(pax, std::nullopt);
    out.push_back({std::move(name), std::move(data), static_cast<unsigned>(*mode),
                   static_cast<int64_t>(*mtime)});
  }
  if (t.size() - off != 1024 || t.substr(off).find_first_not_of('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  return out;
}

}  // namespace kovra::backup::test

#pragma once

// What the two backup fuzzers share: the files a fuzz input describes.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kovra::fuzz {

struct File {
  std::string name, data;
  bool operator==(const File&) const = default;
};

// The n-byte little-endian number at off.
inline uint64_t LE(std::string_view s, size_t off, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(s[off + i]);
  return v;
}

// Files from the input: a name of up to 299 bytes (never a NUL), then up to 4095 bytes of data.
inline std::vector<File> FilesOf(std::string_view in) {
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

}  // namespace kovra::fuzz

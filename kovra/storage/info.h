#pragma once

#include <cstdint>
#include <string>

#include "kovra/storage/env.h"

namespace kovra::storage {

// The information file of a container, `kovra.toml`.
struct Info {
  int64_t Format = 0;
  int64_t PageSize = 0;
  std::string ContainerID;
  std::string Created;
  std::string Encryption;
  std::string KeySource;
  std::string KeyRef;
  std::string WrappedKey;
  std::string KDFSalt;
  int64_t KDFMemory = 0;
  int64_t KDFTime = 0;
  int64_t KDFThreads = 0;

  bool Encrypted() const { return !Encryption.empty(); }
};

inline constexpr const char* kInfoFile = "kovra.toml";
inline constexpr const char* kCipherName = "xchacha20poly1305";

// The text of the information file.
std::string InfoText(const Info& info);
// Parses the text of the information file (the reading rules of ReadInfo).
Result<Info> ParseInfo(std::string_view text);
// Reads `dir`/kovra.toml; a missing file gives the platform's not-exist error.
Result<Info> ReadInfo(Env& env, const std::string& dir);
Result<Info> ReadInfo(const std::string& dir);
// Writes `dir`/kovra.toml durably: temporary file, flush, rename, directory flush.
Status WriteInfo(Env& env, const std::string& dir, const Info& info);

// A fresh container id: 16 random bytes as 32 lower-case hexadecimal digits.
std::string NewContainerID();

// The current UTC time as RFC 3339 with whole seconds.
std::string NowUTC();

}  // namespace kovra::storage

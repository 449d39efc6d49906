#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "kovra/storage/env.h"
#include "kovra/storage/errors.h"

namespace kovra::keychain {

using storage::Error;
using storage::Result;
using storage::Status;

// A missing entry, told apart from every other failure of the store.
inline const Error ErrKeychainNotFound = storage::Sentinel("keychain: key not found");

// The service name every entry of the engine is filed under.
inline constexpr std::string_view kService = "kovra";
// The largest secret an entry may hold.
inline constexpr size_t kMaxSecret = 4096;

// The operating system's secret store, chosen per call by KOVRA_KEYCHAIN (file, the default;
// secret-service; none). An unusable choice fails; it never falls back to another store.
class System {
 public:
  Result<std::string> Get(std::string_view account) const;
  Status Set(std::string_view account, std::string_view secret) const;
  Status Delete(std::string_view account) const;
};

// One owner-only file per entry under `root`/<service>/<account>; `root` is the keychain
// directory itself (by default ${XDG_DATA_HOME:-~/.local/share}/kovra/keychain). Every file
// operation goes through `env` (the operating system's when none is given).
class FileStore {
 public:
  explicit FileStore(std::string root, storage::Env* env = nullptr)
      : root_(std::move(root)), env_(env ? env : &storage::PosixEnv()) {}
  Result<std::string> Get(std::string_view account) const;
  Status Set(std::string_view account, std::string_view secret) const;
  Status Delete(std::string_view account) const;

 private:
  std::string root_;
  storage::Env* env_;
};

// The default root of the file store.
Result<std::string> DefaultFileRoot();

// An in-memory store for tests; a set failure makes every later call fail with it.
class MemoryStore {
 public:
  Result<std::string> Get(std::string_view account) const;
  Status Set(std::string_view account, std::string_view secret);
  Status Delete(std::string_view account);
  void FailWith(Error err);
  size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string, std::less<>> entries_;
  Error fail_;
};

}  // namespace kovra::keychain

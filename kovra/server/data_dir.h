#pragma once
// The databases of a data directory, by name: the container "<dir>/<name>.kovc" is the database
// "name". What `kovra serve` serves.
//
// Threads: Find and Names from any thread (one mutex); Close once no call runs.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kovra/server/server.h"

namespace kovra::server {

// The system keychain (KOVRA_KEYCHAIN chooses which store) that the served containers use.
kovra::Keychain* SystemKeychain();

class DataDir final : public Databases {
 public:
  // Opens every container of `dir` now (an error names the one that failed). Encrypted
  // containers get their key from the system keychain or from `passphrase`.
  static Outcome<std::unique_ptr<DataDir>> Open(const std::string& dir, std::string passphrase);
  ~DataDir() override;

  // The database `name`; a container that appeared since Open is opened now. A name that is
  // not a plain name, or has no container, is a not_found error. Nothing is ever created.
  Outcome<kovra::DB*> Find(std::string_view name) override;
  // The names of the open databases, in order.
  std::vector<std::string> Names();
  // The container path of an open database.
  std::string PathOf(std::string_view name) const;
  // Closes every database cleanly (checkpoint and lock released); the first error.
  Status Close();
  // Told of each container that Find opens after Open (one that appeared while serving), under
  // the directory's lock, before any call uses it. Set before the first Find.
  using Opened = std::function<void(const std::string& name, kovra::DB& db)>;
  void OnLateOpen(Opened fn) { late_ = std::move(fn); }

 private:
  DataDir(std::string dir, std::string passphrase)
      : dir_(std::move(dir)), passphrase_(std::move(passphrase)) {}
  Outcome<kovra::DB*> OpenLocked(const std::string& name);
  const std::string dir_;
  const std::string passphrase_;
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<kovra::DB>, std::less<>> dbs_;
  Opened late_;
};

// True when `name` may name a database: 1 to 64 of letters, digits, '_' and '-', not starting
// with '-'.
bool ValidName(std::string_view name);

}  // namespace kovra::server

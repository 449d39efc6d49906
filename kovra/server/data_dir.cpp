/*
 * Maps database names to open containers in one directory. Open scans the directory and opens what
 * it finds; Find later serves from the map, or opens a container that has appeared since. Both go
 * through OpenLocked, which expects mu_ to be held. The DB objects belong to the map, so the
 * pointers handed out hold until Close, which the destructor also calls.
 */
#include "kovra/server/data_dir.h"

#include <sys/stat.h>

#include <filesystem>

#include "base/format.h"
#include "kovra/catalog/errcode.h"
#include "kovra/keychain/keychain.h"
#include "kovra/kovra/keys_source.h"

namespace kovra::server {

using tavik::base::Errorf;

namespace {

constexpr std::string_view kExt = ".kovc";

}  // namespace

kovra::Keychain* SystemKeychain() {
  // Both are built on the first call, thread-safely, and live until the program exits, so callers
  // never own or free the pointer. The adapter refers to `system`, which therefore comes first.
  static kovra::keychain::System system;
  static kovra::KeychainOver<const kovra::keychain::System> adapter(system);
  return &adapter;
}

bool ValidName(std::string_view name) {
  // Emptiness is tested before name[0] is read. With no '.' or '/' allowed, a name such as "../x"
  // fails and a path built from a valid name stays inside the directory.
  if (name.empty() || name.size() > 64 || name[0] == '-') return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Outcome<std::unique_ptr<DataDir>> DataDir::Open(const std::string& dir, std::string passphrase) {
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    return Errorf("data directory %s does not exist (create it, owner-only: mkdir -m 0700 %s)",
                  dir, dir);
  }
  std::unique_ptr<DataDir> d(new DataDir(dir, std::move(passphrase)));
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string file = e.path().filename().string();
    // Only directories count as containers: "shop.kovc" gives the name "shop".
    if (!file.ends_with(kExt) || !e.is_directory(ec)) continue;
    const std::string name = file.substr(0, file.size() - kExt.size());
    if (ValidName(name)) names.push_back(name);
  }
  if (ec) return Errorf("data directory %s: %s", dir, ec.message());
  // Declared after `d` so it is released first: when an open fails, d's destructor calls Close,
  // which takes the same mutex.
  std::lock_guard lock(d->mu_);
  for (const auto& n : names) {
    if (auto db = d->OpenLocked(n); !db) return db.error();
  }
  return d;
}

DataDir::~DataDir() { (void)Close(); }

// The caller holds mu_ and has made sure `name` is not in the map yet.
Outcome<kovra::DB*> DataDir::OpenLocked(const std::string& name) {
  const std::string path = dir_ + "/" + name + std::string(kExt);
  kovra::Options opt;
  opt.Mode = storage::kOpenExisting;
  opt.Keys = SystemKeychain();
  opt.Passphrase = passphrase_;
  auto db = kovra::DB::Open(path, opt);
  if (!db) {
    if (storage::Is(db.error(), kovra::ErrLocked)) {
      return Errorf(
          "kovra: %s is open in another process (a 'tavik serve' holding it embedded, or another "
          "'kovra serve'); stop it, or point its scripts at this server",
          path);
    }
    return Errorf("kovra: %s cannot be opened: %w", path, db.error());
  }
  // Taken before the move; the object stays at its address when the map takes ownership.
  kovra::DB* p = db->get();
  dbs_.emplace(name, std::move(*db));
  return p;
}

Outcome<kovra::DB*> DataDir::Find(std::string_view name) {
  // Held through the open as well, so two calls asking for the same new container open it once;
  // other lookups wait meanwhile.
  std::lock_guard lock(mu_);
  if (auto it = dbs_.find(name); it != dbs_.end()) return it->second.get();
  std::error_code ec;
  if (!ValidName(name) ||
      !std::filesystem::is_directory(dir_ + "/" + std::string(name) + std::string(kExt), ec)) {
    return errcode::Wrap(errcode::kNotFound,
                         Errorf("kovra: no database %q on this server", std::string(name)));
  }
  auto db = OpenLocked(std::string(name));
  // Called only for a container opened here, not for those found by Open.
  if (db && late_) late_(std::string(name), **db);
  return db;
}

std::vector<std::string> DataDir::Names() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [n, db] : dbs_) out.push_back(n);
  return out;
}

// Needs no lock, as dir_ never changes. The name is not checked.
std::string DataDir::PathOf(std::string_view name) const {
  return dir_ + "/" + std::string(name) + std::string(kExt);
}

Status DataDir::Close() {
  std::lock_guard lock(mu_);
  Status first;
  for (auto& [n, db] : dbs_) {
    // Goes on after a failure so the other databases still get closed, and keeps the first error.
    // A second Close finds an empty map and succeeds.
    if (auto st = db->Close(); !st && first) first = st;
  }
  dbs_.clear();
  return first;
}

}  // namespace kovra::server

/*
 * Keeps parsed programs in memory by absolute source path and writes an index of them to disk.
 * Load reuses an entry while the file's size and modification time match, and otherwise reads,
 * hashes and parses the file again. Dirs lists the candidate directories in order of preference;
 * SaveIndex moves along that list until a write succeeds, and ReadIndex and Clear search the same
 * list. The mutex guards the entries, the chosen directory and the disabled flag, held shared for
 * reading and exclusively for changes.
 */
#include "cache/cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "base/filepath.h"
#include "base/format.h"
#include "base/sysfile.h"
#include "base/unique_fd.h"
#include "crypto/digest.h"
#include "diag/diag.h"
#include "parser/parser.h"

namespace tavik::cache {

namespace {

constexpr std::string_view kIndexName = "index.json";

// Keeps the nanoseconds, so that two writes within one second can still be told apart where the
// file system records them.
base::SysNanos ModTime(const struct stat& st) {
  return base::SysNanos(std::chrono::seconds(st.st_mtim.tv_sec) +
                        std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

base::Result<std::string> ReadAll(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return base::SysError("open", path, errno);
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::SysError("read", path, errno);
    // Only a count of 0 marks the end of the file; a short read just goes round again.
    if (n == 0) return text;
    text.append(buf, static_cast<size_t>(n));
  }
}

// Replaces <dir>/index.json through a temporary file and a rename.
base::Status WriteIndexFile(const std::string& dir, std::string_view text) {
  if (auto st = base::MakeDirs(dir); !st.ok()) return st;
  return base::WriteFileAtomic(base::JoinPath({dir, kIndexName}), text);
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// The hash prefix keeps apps with the same base name in different places apart: /srv/shop gives
// "shop-" and 8 hex digits. If no absolute path can be had, the path is used as given.
std::string AppKey(std::string_view app_dir) {
  auto abs = base::AbsPath(app_dir);
  const std::string path = abs.ok() ? *abs : std::string(app_dir);
  return base::BaseName(path) + "-" + crypto::Sha256Hex(path).substr(0, 8);
}

std::vector<std::string> Dirs(std::string_view app_dir) {
  // A non-empty variable replaces the whole list, so there is then no fallback directory.
  if (const char* env = std::getenv("TAVIK_CACHE_DIR"); env != nullptr && *env != '\0') {
    return {base::JoinPath({env, AppKey(app_dir)})};
  }
  std::vector<std::string> dirs{base::JoinPath({app_dir, ".tavik", "cache"})};
  if (auto home = base::UserHomeDir(); home.ok()) {
    // The directory under the home is shared between apps, hence the key; the one inside the app
    // needs none.
    dirs.push_back(base::JoinPath({*home, ".tavik", "cache", AppKey(app_dir)}));
  }
  return dirs;
}

// Dirs returns at least one entry, so front() is valid. dirs_ must be declared before dir_ in the
// class, as members are initialized in declaration order.
Cache::Cache(std::string_view app_dir) : dirs_(Dirs(app_dir)), dir_(dirs_.front()) {}

base::Result<std::shared_ptr<const ast::Program>> Cache::Load(std::string_view path) {
  auto abs = base::AbsPath(path);
  if (!abs.ok()) return abs.error();
  struct stat st {};
  // The stat comes before the read: if the file changes in between, the entry keeps the older time
  // and the next Load sees a mismatch.
  if (::stat(abs->c_str(), &st) != 0) {
    return base::Errorf("kaynak dosya okunamadi: %w", base::SysError("stat", *abs, errno));
  }
  const base::SysNanos mtime = ModTime(st);
  {
    std::shared_lock lock(mu_);
    if (auto it = entries_.find(*abs);
        it != entries_.end() && it->second.size == st.st_size && it->second.mod_time.at == mtime) {
      return it->second.program;
    }
  }
  // Reading and parsing run without the lock, so other lookups go on. Two threads may parse the
  // same file at once; the later insert replaces the earlier one.
  auto text = ReadAll(*abs);
  if (!text.ok()) return base::Errorf("kaynak dosya okunamadi: %w", text.error());
  std::string hash = crypto::Sha256Hex(*text);
  parser::ParseResult parsed = parser::Parse(*abs, *text);
  // A failed parse is not cached, so the next Load tries the file again.
  if (!parsed.errors.empty()) return diag::New(*abs, std::move(parsed.errors));
  Entry entry{*abs,
              base::InLocalZone(mtime),
              static_cast<int64_t>(st.st_size),
              std::move(hash),
              base::LocalNow(),
              parsed.program};
  std::unique_lock lock(mu_);
  entries_.insert_or_assign(*abs, std::move(entry));
  return parsed.program;
}

void Cache::Invalidate(std::string_view path) {
  auto abs = base::AbsPath(path);
  if (!abs.ok()) return;
  std::unique_lock lock(mu_);
  // Programs already handed out stay alive through their shared_ptr.
  if (auto it = entries_.find(*abs); it != entries_.end()) entries_.erase(it);
}

std::vector<Entry> Cache::Entries() const {
  std::vector<Entry> out;
  {
    std::shared_lock lock(mu_);
    out.reserve(entries_.size());
    for (const auto& [path, e] : entries_) out.push_back(e);
  }
  // Sorted after the lock is released, so that writers wait only for the copying.
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });
  return out;
}

base::Status Cache::SaveIndex() {
  // Entries() locks the mutex itself, so it must run before the exclusive lock is taken; the other
  // order would deadlock.
  const std::string text = EncodeIndex(Entries());
  std::unique_lock lock(mu_);
  if (disabled_) return {};
  // Start at the directory in use: those before it have already failed and are not tried again.
  auto start = std::find(dirs_.begin(), dirs_.end(), dir_);
  if (start == dirs_.end()) start = dirs_.begin();
  base::Error first;
  for (auto it = start; it != dirs_.end(); ++it) {
    auto st = WriteIndexFile(*it, text);
    if (st.ok()) {
      dir_ = *it;
      return {};
    }
    // The first failure is the one reported, as it concerns the most preferred directory tried.
    if (!first) first = st.error();
  }
  // Later calls return success at once, so this error is reported a single time per Cache.
  disabled_ = true;
  return base::Errorf(
      "cache dizini yazilamiyor, disk kaydi kapatildi (%s ile baska bir dizin verilebilir): %w",
      "TAVIK_CACHE_DIR", first);
}

// The first candidate that holds an index wins; with none, the preferred directory is returned,
// whether or not it exists.
std::string IndexDir(std::string_view app_dir) {
  const std::vector<std::string> dirs = Dirs(app_dir);
  for (const std::string& d : dirs) {
    if (FileExists(base::JoinPath({d, kIndexName}))) return d;
  }
  return dirs.front();
}

base::Result<std::vector<Entry>> ReadIndex(std::string_view app_dir) {
  const std::string path = base::JoinPath({IndexDir(app_dir), kIndexName});
  base::UniqueFd probe(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // An index that was never written reads as an empty list; other open failures are reported by
  // ReadAll.
  if (!probe.valid() && errno == ENOENT) return std::vector<Entry>{};
  auto text = ReadAll(path);
  if (!text.ok()) return text.error();
  auto entries = DecodeIndex(*text);
  if (!entries.ok()) return base::Errorf("cache indeksi okunamadi: %w", entries.error());
  return entries;
}

base::Result<std::string> Clear(std::string_view app_dir) {
  // Found before the removal, since afterwards there is no index left to tell which directory was
  // in use.
  const std::string index_dir = IndexDir(app_dir);
  for (const std::string& d : Dirs(app_dir)) {
    std::error_code ec;
    std::filesystem::remove_all(d, ec);
    // Removing a missing directory is no error. Failures elsewhere are passed over; one in the
    // index's own directory ends the loop.
    if (ec && d == index_dir) {
      return base::Errorf("cache temizlenemedi: %w",
                          base::Errorf("remove %s: %s", d, ec.message()));
    }
  }
  return index_dir;
}

}  // namespace tavik::cache

#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ast/program.h"
#include "base/result.h"
#include "cache/entry.h"

namespace tavik::cache {

// "<last element of the absolute directory>-<first 4 bytes of its SHA-256 in hex>".
std::string AppKey(std::string_view app_dir);
// Candidate index directories, best first: $TAVIK_CACHE_DIR/<key> alone when that is set,
// else <app>/.tavik/cache and ~/.tavik/cache/<key>.
std::vector<std::string> Dirs(std::string_view app_dir);

// The parsed-program cache of one application: a file is read and parsed again only when its
// size or modification time changed. Shared by every interpreter of the served application.
class Cache {
 public:
  explicit Cache(std::string_view app_dir);
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // The file's tree; a hit costs one stat and a shared lock. Files with syntax errors are never
  // stored; their error lists every error of the file.
  base::Result<std::shared_ptr<const ast::Program>> Load(std::string_view path);
  // Drops the file's entry, if any.
  void Invalidate(std::string_view path);
  // Every entry, sorted by path.
  std::vector<Entry> Entries() const;
  // Writes index.json in the first candidate directory that takes it; once none does, the
  // cache stops writing and reports that once.
  base::Status SaveIndex();

 private:
  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };

  const std::vector<std::string> dirs_;
  mutable std::shared_mutex mu_;
  std::string dir_;
  bool disabled_ = false;
  std::unordered_map<std::string, Entry, StringHash, std::equal_to<>> entries_;
};

// The first candidate holding an index.json, else the first candidate.
std::string IndexDir(std::string_view app_dir);
// The entries of IndexDir's index.json; none when it does not exist.
base::Result<std::vector<Entry>> ReadIndex(std::string_view app_dir);
// Removes every candidate directory; returns the index directory as it was before.
base::Result<std::string> Clear(std::string_view app_dir);

}  // namespace tavik::cache

// tavik cache list|info|clear
#include <cstdint>

#include "base/filepath.h"
#include "base/format.h"
#include "cache/cache.h"
#include "cli/commands.h"
#include "cli/flags.h"
#include "cli/table.h"

namespace tavik::cli {

namespace {

// Lists what the index on disk says, so files that a running server has loaded but not yet saved
// do not appear.
base::Status CacheList(const App& app, const std::string& dir) {
  auto entries = cache::ReadIndex(dir);
  if (!entries.ok()) return entries.error();
  if (entries->empty()) {
    app.out << base::Sprintf("bellenen dosya yok (%s)\n", dir);
    return {};
  }
  std::vector<std::vector<std::string>> rows{{"BOYUT", "DEGISIM", "OZET", "DOSYA"}};
  for (const cache::Entry& e : *entries) {
    // Paths are shown relative to the application directory; if that cannot be computed, the
    // absolute path is shown.
    auto rel = base::RelPath(dir, e.path);
    rows.push_back({base::Sprintf("%d", e.size), base::FormatDateTime(e.mod_time),
                    e.hash.substr(0, 12), rel.ok() ? *rel : e.path});
  }
  app.out << FormatTable(rows);
  return {};
}

// The index directory is printed even when no index exists yet; it is then the first candidate,
// with zero files and zero bytes.
base::Status CacheInfo(const App& app, const std::string& dir) {
  const std::string index_dir = cache::IndexDir(dir);
  auto entries = cache::ReadIndex(dir);
  if (!entries.ok()) return entries.error();
  // Adds up the source sizes recorded in the index, not the space the cache takes on disk.
  int64_t total = 0;
  for (const cache::Entry& e : *entries) total += e.size;
  app.out << base::Sprintf(
      "uygulama dizini : %s\ncache dizini    : %s\nbellenen dosya  : %d\nkaynak boyutu   : %d "
      "bayt\n\nmodel: SOURCE -> LEX -> PARSE -> AST -> CACHE -> EXECUTE\ngecerlilik: dosya "
      "degisiklik zamani ve boyutu\n",
      dir, index_dir, entries->size(), total);
  return {};
}

}  // namespace

base::Status RunCache(const App& app, std::span<const std::string> args) {
  FlagSet set("cache", app.err);
  // The pointer refers to the flag's value inside set, so it is read only after ParseArgs has run.
  const std::string* dir_flag =
      set.String("dir", "", "uygulama dizini (varsayilan: bulundugunuz dizin)");
  auto pos = ParseArgs(set, args);
  if (!pos.ok()) return pos.error();
  if (pos->empty()) {
    return base::Error(
        "alt komut belirtilmedi\n  kullanim: tavik cache <list|info|clear> [--dir yol]");
  }
  if (pos->size() > 1) return base::Errorf("tek bir alt komut bekleniyor, %d verildi", pos->size());
  auto dir = base::AbsPath(*dir_flag);
  if (!dir.ok()) return dir.error();
  const std::string& sub = (*pos)[0];
  if (sub == "info") return CacheInfo(app, *dir);
  if (sub == "list") return CacheList(app, *dir);
  if (sub == "clear") {
    // Clear returns the directory that held the index before the removal, which is why it can
    // still be named here.
    auto cleared = cache::Clear(*dir);
    if (!cleared.ok()) return cleared.error();
    app.out << base::Sprintf("cache temizlendi: %s\n", *cleared);
    return {};
  }
  return base::Errorf("bilinmeyen alt komut: %q (list, info, clear)", sub);
}

}  // namespace tavik::cli

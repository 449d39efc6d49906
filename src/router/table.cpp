#include "router/table.h"

#include <map>
#include <mutex>

namespace tavik::router {

namespace {

using PatternRef = std::shared_ptr<const Pattern>;

// Compiled patterns by their text, shared by every thread.
base::Result<PatternRef> ProcessPattern(std::string_view text) {
  static std::mutex mu;
  static std::map<std::string, PatternRef, std::less<>> cache;
  constexpr size_t kMaxCached = 4096;
  {
    std::lock_guard lock(mu);
    if (auto it = cache.find(text); it != cache.end()) return it->second;
  }
  base::Result<Pattern> compiled = Compile(text);
  if (!compiled.ok()) return compiled.error();
  auto shared = std::make_shared<const Pattern>(std::move(*compiled));
  std::lock_guard lock(mu);
  if (cache.size() < kMaxCached) cache.emplace(std::string(text), shared);
  return shared;
}

}  // namespace

const base::Error& ErrDuplicate() {
  static const base::Error err("bu url yolu zaten tanimli", std::make_shared<DuplicatePattern>());
  return err;
}

bool MoreSpecific(const Pattern& a, const Pattern& b) {
  if (a.HasWild() != b.HasWild()) return !a.HasWild();
  if (a.Literals() != b.Literals()) return a.Literals() > b.Literals();
  return a.Segments().size() > b.Segments().size();
}

// The process's patterns as this thread found them, each under a count of the thread's own:
// the shared lock and counts, written by every request on every processor, would make their
// cache lines travel between processors each time.
base::Result<PatternRef> SharedPattern(std::string_view text) {
  constexpr size_t kMaxPerThread = 256;
  thread_local std::map<std::string, PatternRef, std::less<>> mine;
  if (auto it = mine.find(text); it != mine.end()) return it->second;
  base::Result<PatternRef> shared = ProcessPattern(text);
  if (!shared.ok() || mine.size() >= kMaxPerThread) return shared;
  auto holder = std::make_shared<const PatternRef>(std::move(*shared));
  const Pattern* pattern = holder->get();
  return mine.emplace(std::string(text), PatternRef(std::move(holder), pattern)).first->second;
}

}  // namespace tavik::router

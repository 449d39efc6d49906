#include "kovra/catalog/regex_cache.h"

#include <re2/re2.h>

#include <map>
#include <mutex>

namespace kovra::catalog {

namespace {

// Patterns come from schemas, so the set is small; the bound only keeps a flood of distinct
// patterns from growing the cache without end.
constexpr size_t kMaxEntries = 256;

struct Cache {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<const re2::RE2>, std::less<>> compiled;
};

Cache& TheCache() {
  static Cache cache;
  return cache;
}

}  // namespace

std::shared_ptr<const re2::RE2> CompiledRegex(std::string_view pattern, std::string* error) {
  Cache& c = TheCache();
  {
    std::lock_guard lock(c.mu);
    auto it = c.compiled.find(pattern);
    if (it != c.compiled.end()) return it->second;
  }
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
  if (!re->ok()) {
    if (error) *error = re->error();
    return nullptr;
  }
  std::lock_guard lock(c.mu);
  if (c.compiled.size() >= kMaxEntries) c.compiled.clear();
  c.compiled.emplace(std::string(pattern), re);
  return re;
}

bool RegexFinds(const re2::RE2& re, std::string_view text) {
  return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

}  // namespace kovra::catalog

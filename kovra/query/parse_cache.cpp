#include "kovra/query/parse_cache.h"

#include "kovra/kovql/parser.h"

namespace kovra::query {

tavik::base::Result<ParsedScript> ParseCache::Get(std::string_view text) {
  const bool keep = max_entries_ > 0 && text.size() <= max_text_;
  if (keep) {
    std::lock_guard l(mu_);
    if (auto it = map_.find(text); it != map_.end()) return it->second;
  }
  // Parsed outside the lock so a long script does not hold up other callers.
  auto sts = kovql::Parse(text);
  if (!sts) return sts.error();
  ParsedScript parsed = std::make_shared<const std::vector<kovql::Statement>>(std::move(*sts));
  if (!keep) return parsed;
  std::lock_guard l(mu_);
  auto [it, added] = map_.try_emplace(std::string(text), parsed);
  if (!added) return it->second;  // another caller parsed the same text meanwhile
  order_.push_back(it->first);
  // First in, first out: cheap, and a burst of one-off texts cannot pin memory.
  while (map_.size() > max_entries_) {
    map_.erase(map_.find(order_.front()));
    order_.pop_front();
  }
  return parsed;
}

size_t ParseCache::Size() const {
  std::lock_guard l(mu_);
  return map_.size();
}

}  // namespace kovra::query

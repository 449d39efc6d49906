#include "kovra/server/throttle.h"

namespace kovra::server {

namespace {

// Tables are pruned past this many keys, so failures from many addresses cannot grow memory.
constexpr size_t kMaxKeys = 100000;

}  // namespace

std::chrono::seconds Throttle::WaitFor(const std::map<std::string, Count, std::less<>>& m,
                                       std::string_view key, Clock::time_point now) const {
  auto it = m.find(key);
  if (it == m.end() || it->second.failures < max_) return std::chrono::seconds(0);
  const auto end = it->second.since + window_;
  if (now >= end) return std::chrono::seconds(0);
  return std::chrono::ceil<std::chrono::seconds>(end - now);
}

std::chrono::seconds Throttle::Wait(std::string_view address, std::string_view user,
                                    Clock::time_point now) {
  std::lock_guard lock(mu_);
  return std::max(WaitFor(by_address_, address, now), WaitFor(by_user_, user, now));
}

void Throttle::Add(std::map<std::string, Count, std::less<>>& m, std::string_view key,
                   Clock::time_point now) {
  if (m.size() >= kMaxKeys) {
    std::erase_if(m, [&](const auto& kv) { return now >= kv.second.since + window_; });
    if (m.size() >= kMaxKeys) m.erase(m.begin());
  }
  auto it = m.find(key);
  if (it == m.end()) it = m.emplace(std::string(key), Count{0, now}).first;
  // A window that has passed starts again; one still open keeps its start, so a guesser who
  // goes on failing stays refused.
  if (now >= it->second.since + window_) it->second = Count{0, now};
  if (++it->second.failures >= max_) it->second.since = now;
}

void Throttle::Failed(std::string_view address, std::string_view user, Clock::time_point now) {
  std::lock_guard lock(mu_);
  Add(by_address_, address, now);
  Add(by_user_, user, now);
}

void Throttle::Succeeded(std::string_view address, std::string_view user) {
  std::lock_guard lock(mu_);
  if (auto it = by_address_.find(address); it != by_address_.end()) by_address_.erase(it);
  if (auto it = by_user_.find(user); it != by_user_.end()) by_user_.erase(it);
}

}  // namespace kovra::server

// The in-memory keychain of tests.
#include "kovra/keychain/keychain.h"

namespace kovra::keychain {

Result<std::string> MemoryStore::Get(std::string_view account) const {
  std::lock_guard lock(mu_);
  if (fail_) return fail_;
  // The map's std::less<> compares keys with a string_view directly, so the lookup builds no
  // temporary string.
  auto it = entries_.find(account);
  if (it == entries_.end()) return ErrKeychainNotFound;
  return it->second;
}

Status MemoryStore::Set(std::string_view account, std::string_view secret) {
  std::lock_guard lock(mu_);
  if (fail_) return fail_;
  entries_.insert_or_assign(std::string(account), std::string(secret));
  return {};
}

// Deleting a missing entry succeeds, as in the file store.
Status MemoryStore::Delete(std::string_view account) {
  std::lock_guard lock(mu_);
  if (fail_) return fail_;
  if (auto it = entries_.find(account); it != entries_.end()) entries_.erase(it);
  return {};
}

// Entries are kept; an empty error lets calls through again.
void MemoryStore::FailWith(Error err) {
  std::lock_guard lock(mu_);
  fail_ = std::move(err);
}

// Counts the entries even while a failure is set.
size_t MemoryStore::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace kovra::keychain

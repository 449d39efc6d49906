#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "ast/program.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "cache/cache.h"

namespace tavik::engine {

// The parse cache's Load for a served application, without the cache's look at the file system
// on every request: each thread remembers the trees it loaded, and the kernel's change notices
// (inotify) on the directories of those files say when a remembered tree may be stale; then the
// next load asks the cache again, which compares size and modification time as always. Without
// change notices every load goes to the cache.
//
// A change is seen once its notice has been read, normally within microseconds of the write;
// a request that starts in between still runs the tree it had. Renaming a directory above the
// application's is not noticed. The notices start with the first load from a thread other than
// the first loader's (a served request) but the first such load, so a single run pays nothing
// for them and the first request does not wait for the reader's thread to start.
class FreshLoader {
 public:
  explicit FreshLoader(cache::Cache& cache);
  ~FreshLoader();
  FreshLoader(const FreshLoader&) = delete;
  FreshLoader& operator=(const FreshLoader&) = delete;

  base::Result<std::shared_ptr<const ast::Program>> Load(std::string_view path);
  // Forgets every remembered tree (watch mode drops changed files from the cache itself).
  void Forget() { generation_.fetch_add(1); }

  // Whether change notices are being read; without them Load is the cache's.
  bool Watching() const { return watching_.load(); }
  // Starts reading change notices now (normally the first load from a second thread does).
  void StartWatching();
  // For tests: the count of changes noticed so far, and a wait until it passes `seen` (false
  // when it did not within `timeout`).
  uint64_t Generation() const { return generation_.load(); }
  bool WaitPast(uint64_t seen, std::chrono::milliseconds timeout) const;

 private:
  struct Watches;
  void Watch(std::string_view path);
  void ReadNotices();

  cache::Cache& cache_;
  const uint64_t id_;  // tells this loader's remembered trees from another's on a thread
  std::atomic<uint64_t> generation_ = 1;
  std::atomic<bool> watching_ = false;
  base::UniqueFd inotify_;
  base::UniqueFd wake_;  // an eventfd that ends the reader
  std::unique_ptr<Watches> watches_;
  std::atomic<std::thread::id> first_loader_{};
  std::atomic<bool> served_before_ = false;  // a thread other than the first loader's loaded
  std::once_flag start_;
  std::thread reader_;
};

}  // namespace tavik::engine

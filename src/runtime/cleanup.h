#pragma once

#include <functional>
#include <mutex>
#include <vector>

namespace tavik::runtime {

using Cleanup = std::function<void()>;

// The functions that release a run's resources, run last registered first. Any thread may add.
class CleanupList {
 public:
  void Add(Cleanup fn);
  // Removes and returns every function, in order of registration.
  std::vector<Cleanup> Take();
  // Removes every function, then calls them from the last registered to the first, outside the
  // lock: a function registered meanwhile waits for a later Run.
  void Run();

 private:
  std::mutex mu_;
  std::vector<Cleanup> fns_;
};

}  // namespace tavik::runtime

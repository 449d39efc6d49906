#pragma once

#include <memory>

namespace tavik::interp {

class LetGo;

// While it lives, the calling thread lets go of the run whose code it executes (other requests
// may run code of that run meanwhile, such as the methods of a shared service), keeping the
// shared instance it is in. For library code that waits: a pause, a network round trip, another
// request's build. Nothing when the thread runs no script.
class BlockingScope {
 public:
  BlockingScope();
  ~BlockingScope();
  BlockingScope(const BlockingScope&) = delete;
  BlockingScope& operator=(const BlockingScope&) = delete;

 private:
  std::unique_ptr<LetGo> let_go_;
};

}  // namespace tavik::interp

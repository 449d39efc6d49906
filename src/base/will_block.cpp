/*
 * Keeps one hook pointer per thread and calls it when that thread announces a wait; a null pointer
 * means no hook.
 */
#include "base/will_block.h"

namespace tavik::base {

namespace {
thread_local void (*t_hook)() = nullptr;
}  // namespace

void SetWillBlockHook(void (*hook)()) { t_hook = hook; }

void WillBlock() {
  if (t_hook != nullptr) t_hook();
}

}  // namespace tavik::base

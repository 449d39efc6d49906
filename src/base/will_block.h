#pragma once

namespace tavik::base {

// A thread about to wait for something slow outside the process (a disk flush) says so through
// WillBlock(), so that whoever runs it can give its other work to another thread at once rather
// than notice the wait later. The HTTP server's threads set a hook; on other threads WillBlock
// does nothing. Both are per thread: no lock, and a hook sees only its own thread's calls.
void SetWillBlockHook(void (*hook)());
void WillBlock();

}  // namespace tavik::base

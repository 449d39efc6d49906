#pragma once
// gRPC's locks are abseil's, and this system's abseil is built with its lock-order checking on:
// every lock taken updates a graph of lock orders, a few per cent of a busy server's or client's
// time for a check that only a debugging build wants.
//
// Threads: any thread, any number of times; it changes one process-wide setting.

namespace kovra::pb {

// Switches the lock-order checking off for the whole process; called before a server or a
// channel is made.
void SkipLockOrderChecks();

}  // namespace kovra::pb

#pragma once

namespace tavik::runtime {

// Whether new runs take the interpreter's fast paths: lowered bodies and loops, plain calls and
// text built in place. The program takes them unless TAVIK_FAST_PATHS=off; tests switch them
// off to show that the plain tree gives byte for byte the same output (see lowered.h).
bool FastPathsOn();
void SetFastPathsForTesting(bool on);

}  // namespace tavik::runtime

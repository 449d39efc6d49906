#pragma once

namespace tavik::runtime {

// Whether new runs take the interpreter's fast paths: lowered bodies and loops, plain calls and
// text built in place. The program always takes them; tests switch them off to show that the
// plain tree gives byte for byte the same output.
bool FastPathsOn();
void SetFastPathsForTesting(bool on);

}  // namespace tavik::runtime

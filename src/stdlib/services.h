#pragma once

namespace tavik::stdlib {

// Empties the process-wide service registry, then runs the clean-ups of every entry it held
// (each entry's last registered first), outside the registry's lock. Errors are not reported.
// The host calls it at the end of every run.
void CloseServices();

}  // namespace tavik::stdlib

#pragma once

#include "kovra/kovra/db.h"

namespace kovra::client {

// Remote answers come back in the embedded engine's own records, so callers treat both alike.
using Cell = kovra::Cell;
using StatementResult = kovra::StatementResult;
using RunOutcome = kovra::RunOutcome;

}  // namespace kovra::client

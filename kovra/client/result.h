#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"

namespace kovra::client {

// One typed cell of a row answer; the same alternatives as the embedded engine's.
using Cell = std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string>;

// The outcome of one statement, shaped like the embedded engine's record.
struct Result {
  std::string Statement;
  std::string Message;
  std::vector<std::string> Columns;
  std::vector<std::vector<std::string>> Rows;
  std::vector<std::vector<Cell>> Values;
  int64_t RowsAffected = 0;
};

// The results of the statements that ran, and the error that stopped the script, if any.
struct RunOutcome {
  std::vector<Result> results;
  tavik::base::Error error;
};

}  // namespace kovra::client

#pragma once

#include <chrono>

#include "base/result.h"
#include "runtime/context.h"
#include "runtime/func.h"
#include "runtime/value.h"

// The script class `mysql`: one connection to a MySQL or MariaDB server through MariaDB
// Connector/C, every statement prepared on the server with its parameters bound.
namespace tavik::connect {

// How long connecting and each statement (its rows included) may take.
struct MySQLLimits {
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds statement{30'000};
};

// `new mysql(options)`: checks the options and connects at once; the run's clean-up closes
// the connection.
base::Result<runtime::Value> NewMySQL(const runtime::Context& ctx, runtime::Args args,
                                      const MySQLLimits& limits = {});

}  // namespace tavik::connect

#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "runtime/context.h"
#include "runtime/func.h"
#include "runtime/object.h"
#include "runtime/value.h"

// The script class `postgres`: one connection to a PostgreSQL server through libpq.
namespace tavik::connect {

// How long connecting and each statement (its rows included) may take, and how long a statement
// past its limit may take to end once cancelled before its connection is given up.
struct PgLimits {
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds statement{30'000};
  std::chrono::milliseconds cancel_grace{5'000};
};

// libpq connection keywords and values, each passed on its own (never spliced into one string,
// so no value can add a keyword).
using PgParams = std::vector<std::pair<std::string, std::string>>;

// The keywords made from the options of `new postgres`: host, port, user, dbname, sslmode
// ("prefer" when absent, as libpq's own default), then password when not empty.
base::Result<PgParams> PostgresParams(const runtime::Context& ctx, const runtime::Object& options);

// `new postgres(options)`: connects at once; the run's clean-up closes the connection.
base::Result<runtime::Value> NewPostgres(const runtime::Context& ctx, runtime::Args args,
                                         const PgLimits& limits = {});

}  // namespace tavik::connect

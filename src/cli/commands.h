#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "cli/cli.h"
#include "procs/record.h"

namespace tavik::cli {

// The command functions of the table.
base::Status RunHelp(const App& app, std::span<const std::string> args);
base::Status RunVersion(const App& app, std::span<const std::string> args);
base::Status RunServe(const App& app, std::span<const std::string> args);
base::Status RunStatus(const App& app, std::span<const std::string> args);
base::Status RunStop(const App& app, std::span<const std::string> args);
base::Status RunRestart(const App& app, std::span<const std::string> args);
base::Status RunLogs(const App& app, std::span<const std::string> args);
base::Status RunCache(const App& app, std::span<const std::string> args);

// The one process number of `stop` or `restart`.
base::Result<int64_t> SinglePID(std::span<const std::string> args, std::string_view word);
// The log file that `logs` shows for a background run.
base::Result<std::string> ResolveLogPath(const procs::Record& r);

}  // namespace tavik::cli

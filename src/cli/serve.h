#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "cli/cli.h"
#include "logs/logs.h"

namespace tavik::cli {

// "production" when the flag is set or TAVIK_ENV says so (trimmed, any case), else
// "development".
std::string ResolveMode(bool production);

// The arguments of a background child serving `file` (absolute): serve, the file, then
// --port N, --watch and --production as they apply.
std::vector<std::string> ChildArgs(std::string_view file, int64_t port, bool watch,
                                   std::string_view mode);

// The log file of a production background child: it writes to the default log name itself.
std::string ProductionLogPath(std::string_view app_dir);

// Runs the application on this process until it ends or a signal stops it.
base::Status ServeForeground(const App& app, std::span<const std::string> typed_args,
                             const std::string& file, int64_t port, bool watch,
                             const std::string& mode, const std::string& log);
// Starts a child process that serves the file and records it.
base::Status ServeBackground(const App& app, const std::string& file, int64_t port, bool watch,
                             const std::string& mode);

// `log` opened for appending, a relative name taken against the script's directory.
base::Result<logs::File> OpenServeLog(std::string_view file, std::string_view log);

// Records this process as a foreground run; the returned function removes the record.
// Registry problems are warnings on `app.err`.
std::function<void()> RegisterForeground(const App& app, std::span<const std::string> typed_args,
                                         const std::string& file, int64_t port, bool watch,
                                         const std::string& mode, const std::string& log);

}  // namespace tavik::cli

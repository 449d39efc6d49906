#pragma once

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "procs/record.h"

namespace tavik::procs {

// The error of Stop when the process has already ended: "surec calismiyor".
const base::Error& ErrNotRunning();
bool IsNotRunning(const base::Error& err);

// True when a process with this number exists and has not ended (a zombie has ended).
bool Alive(int64_t pid);

// True when the record's process is still the run it describes: alive, running a `tavik`
// executable, and started no later than the record. A number that the system has handed to
// another process since counts as ended, and so does a record started in the future.
bool IsRecordedRun(const Record& r);

// True when the process's command line names the record's script file, as typed or relative
// to the process's working directory: a hand-edited record cannot point at another run.
bool RunsRecordedScript(const Record& r);

// A started child: its number, and its wait status once it has ended and been reaped.
struct Child {
  int64_t pid = 0;
  std::shared_future<int> exited;
};

// Starts `executable` with `args` in `dir`, in a session of its own, stdin on /dev/null and
// stdout and stderr appended to `log_path` (which must be in an existing directory), with the
// current environment plus `extra` ("NAME=value"; a later entry replaces an earlier one).
// A background thread reaps the child when it ends.
base::Result<Child> Spawn(const std::string& executable, const std::vector<std::string>& args,
                          const std::string& dir, const std::string& log_path,
                          const std::vector<std::string>& extra);

// Asks the recorded run to end (SIGTERM, so servers shut down and databases close), waits up
// to `timeout` for it, then kills it. ErrNotRunning when it is no longer the recorded run or
// does not run the recorded script.
base::Status Stop(const Record& r, std::chrono::milliseconds timeout);

}  // namespace tavik::procs

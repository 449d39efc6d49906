#pragma once

// Runs the built program for the manual's examples: a child with its own environment, working
// directory and time limit, its two output streams captured.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace tavik::docs {

struct Finished {
  int status = -1;  // exit status; -1 when killed or not started
  bool timed_out = false;
  std::string out;
  std::string err;
};

using Environment = std::map<std::string, std::string>;

// Runs `argv` in `cwd` with exactly `env`, waits at most `limit`; with `merge` the error
// stream goes into `out` too. `input` (an absolute path) is its standard input.
Finished RunProgram(const std::vector<std::string>& argv, const std::string& cwd,
                    const Environment& env, std::chrono::seconds limit, bool merge = false,
                    const std::string& input = "/dev/null");

// A child left running (a server); its output streams go to `log`. Killed with its process
// group and waited for when the object goes.
class Background {
 public:
  Background(const std::vector<std::string>& argv, const std::string& cwd, const Environment& env,
             const std::string& log);
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  bool Running();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// A loopback port that was free a moment ago.
int FreePort();

// Whether something accepts connections on the loopback port.
bool Accepts(int port);

// One HTTP/1.1 exchange over a new loopback connection: `request` is sent as it is; the answer
// is read until the server closes (the request asks it to). Empty on a connection failure.
std::string Exchange(int port, const std::string& request, std::chrono::seconds limit);

}  // namespace tavik::docs

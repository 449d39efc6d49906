#pragma once

#include <chrono>
#include <memory>
#include <ostream>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/fdstream.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "base/zonedtime.h"

namespace tavik::logs {

// <dir>/.logs/YYYYMMDD.log for the local date of `t`.
std::string Path(std::string_view dir, base::SysNanos t);
std::string Today(std::string_view dir);

// A log file open for appending, with the path it was opened under.
class File {
 public:
  File(base::UniqueFd fd, std::string path);
  File(File&&) noexcept;
  File& operator=(File&&) = delete;

  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }
  // Writes straight to the file; shared by every writer of the run.
  std::ostream& stream() { return *stream_; }

 private:
  base::UniqueFd fd_;
  std::string path_;
  std::unique_ptr<base::FdOStream> stream_;
};

// Today's log file of the application directory, creating .logs when missing.
base::Result<File> Open(std::string_view dir);
// `name` (taken against `dir` when relative), creating its directory when missing.
base::Result<File> OpenFile(std::string_view dir, std::string_view name);
// The .log files of <dir>/.logs, newest day first; none when the directory is missing.
base::Result<std::vector<std::string>> List(std::string_view dir);
// The last `n` lines of the file, without their line ends.
base::Result<std::vector<std::string>> Tail(const std::string& path, int64_t n);
// Copies what is appended to the file from now on to `w`, polling every `interval`, until
// `stop` is requested.
base::Status Follow(std::stop_token stop, const std::string& path, std::ostream& w,
                    std::chrono::milliseconds interval);

}  // namespace tavik::logs

#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/zonedtime.h"

namespace tavik::procs {

// One `serve` run known to the process registry, stored as <run directory>/<pid>.json.
struct Record {
  int64_t pid = 0;
  std::string file;               // absolute script path
  std::string dir;                // application directory
  std::vector<std::string> args;  // the serve command line, without the program name
  int64_t port = 0;
  bool watch = false;
  std::string log;  // log file path; may be empty
  bool background = false;
  std::string env;  // the mode; empty when none was recorded
  base::ZonedTime started_at;

  bool IsBackground() const { return background; }
  // "arkaplan" or "onplan".
  std::string_view Placement() const;
  // The recorded mode, "development" when none.
  std::string_view Environment() const;
  // Time since the start, truncated to whole seconds.
  std::chrono::seconds Uptime(base::SysNanos now) const;
};

// The record as a two-space indented JSON object, keys in field order, port, watch,
// background and env left out when zero; no final line feed.
std::string EncodeRecord(const Record& r);
// Reads a record; unknown keys are ignored and absent ones stay zero.
base::Result<Record> DecodeRecord(std::string_view text);

}  // namespace tavik::procs

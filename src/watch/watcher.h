#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "base/zonedtime.h"

namespace tavik::watch {

// The extension of the last path element ('/' and '\' both end an element): the text from its
// last '.', or "" when it has none.
std::string_view Extension(std::string_view path);

// Polls a directory tree for source files that appear, disappear or change their modification
// time. Version-control, dependency, log and dot directories are never walked.
class Watcher {
 public:
  using Callback = std::function<void(std::vector<std::string>)>;

  Watcher(std::string root, std::chrono::milliseconds interval,
          std::vector<std::string> extensions);

  // Scans once to learn the tree, then every interval until `stop`, calling `on_change` (on
  // this thread) with each non-empty list of changed paths.
  base::Status Run(std::stop_token stop, const Callback& on_change);
  // Paths added or changed since the previous scan, then those removed; updates the snapshot.
  base::Result<std::vector<std::string>> Scan();
  // True when the path's extension is one of the watched ones, ignoring case.
  bool Watched(std::string_view path) const;

 private:
  void Walk(const std::string& dir, bool is_root,
            std::unordered_map<std::string, base::SysNanos>& out) const;

  std::string root_;
  std::chrono::milliseconds interval_;
  std::vector<std::string> extensions_;
  std::unordered_map<std::string, base::SysNanos> snapshot_;
};

}  // namespace tavik::watch

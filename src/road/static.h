#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "router/path.h"
#include "base/result.h"
#include "runtime/func.h"
#include "runtime/value.h"

namespace tavik::road {

// The directories a server serves under URL prefixes; a request re-run adds to its own table.
class StaticTable {
 public:
  struct Mount {
    std::string url_path;   // canonical prefix (router::CanonicalPath)
    std::string directory;  // absolute, cleaned
  };
  struct File {
    std::string bytes;
    std::string content_type;
  };

  void Add(std::string url_path, std::string directory);
  std::vector<Mount> List() const;
  // The file that the first mount able to serve `path` yields, the path read as the router
  // reads it. A file path the file system would read otherwise than the router (an empty,
  // "." or ".." part), a path outside the mount's directory, a NUL byte, a directory and an
  // unreadable file yield nothing.
  std::optional<File> Resolve(const router::Path& path) const;
  // Whether some mount names a file for `path`, without looking at the disk.
  bool Covers(const router::Path& path) const;

 private:
  mutable std::mutex mu_;
  std::vector<Mount> mounts_;
};

// The http_server_static object: add and mount, one and the same function.
runtime::Value NewStaticCollection();
// What the collection's `add` does: mounts a directory; the collection, so that calls chain.
base::Result<runtime::Value> AddMount(const runtime::Context& ctx,
                                      const runtime::Value& collection, runtime::Args args);
// The table of an http_server_static object, or null.
const StaticTable* StaticTableOf(const runtime::Value& collection);
std::shared_ptr<const StaticTable> SharedStaticTableOf(const runtime::Value& collection);

// The file that a mount at `url_path` names for a request path, both canonical
// (router::CanonicalPath): the path after the prefix and its "/", which the router would capture
// as the rest of a wild route on the prefix. Nothing when the path is not below the prefix, is
// the prefix itself, or has a part the file system reads otherwise than the router (an empty,
// "." or ".." part).
std::optional<std::string_view> MountedFile(std::string_view url_path, std::string_view path);

// Whether `path` lies inside `directory` by lexical comparison.
bool WithinDirectory(std::string_view directory, std::string_view path);

}  // namespace tavik::road

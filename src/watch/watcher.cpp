/*
 * Finds changes in a directory tree by polling. Each scan walks the tree into a new map of path to
 * modification time, compares it with the map kept from the scan before, and then replaces that
 * one. The run loop uses its first scan as the baseline and reports differences from later ones on
 * the calling thread.
 */
#include "watch/watcher.h"

#include <dirent.h>
#include <sys/stat.h>

#include <condition_variable>
#include <mutex>

#include "base/filepath.h"
#include "base/utf8.h"

namespace tavik::watch {

namespace {

// The four listed names are skipped even as the root, while other dot directories are skipped only
// below it.
bool IgnoredDir(std::string_view name, bool is_root) {
  if (name == ".git" || name == ".tavik" || name == ".logs" || name == "node_modules") return true;
  return !is_root && name.size() > 1 && name[0] == '.';
}

base::SysNanos ModTime(const struct stat& st) {
  return base::SysNanos(std::chrono::seconds(st.st_mtim.tv_sec) +
                        std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

}  // namespace

std::string_view Extension(std::string_view path) {
  for (size_t i = path.size(); i > 0; --i) {
    const char c = path[i - 1];
    if (c == '/' || c == '\\') break;
    if (c == '.') return path.substr(i - 1);
  }
  return {};
}

Watcher::Watcher(std::string root, std::chrono::milliseconds interval,
                 std::vector<std::string> extensions)
    : root_(std::move(root)), interval_(interval), extensions_(std::move(extensions)) {}

bool Watcher::Watched(std::string_view path) const {
  const std::string_view ext = Extension(path);
  for (const std::string& e : extensions_) {
    if (base::EqualFold(ext, e)) return true;
  }
  return false;
}

void Watcher::Walk(const std::string& dir, bool is_root,
                   std::unordered_map<std::string, base::SysNanos>& out) const {
  if (IgnoredDir(base::BaseName(dir), is_root)) return;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;  // unreadable or gone: skipped with everything below
  std::vector<std::string> subdirs;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    std::string path = dir + "/" + std::string(name);
    struct stat st {};
    // lstat does not follow links, so a linked directory is not entered, which also rules out
    // endless loops through links.
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      subdirs.push_back(std::move(path));
    } else if (Watched(path)) {
      out.emplace(std::move(path), ModTime(st));
    }
  }
  ::closedir(d);
  // Recursing after closedir keeps one directory handle open at a time, however deep the tree is.
  for (const std::string& sub : subdirs) Walk(sub, false, out);
}

base::Result<std::vector<std::string>> Watcher::Scan() {
  std::unordered_map<std::string, base::SysNanos> now;
  struct stat st {};
  if (::lstat(root_.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) Walk(root_, true, now);
  std::vector<std::string> changed;
  for (const auto& [path, mtime] : now) {
    auto it = snapshot_.find(path);
    // Any difference counts, so a file restored with an older time is reported too.
    if (it == snapshot_.end() || it->second != mtime) changed.push_back(path);
  }
  for (const auto& [path, mtime] : snapshot_) {
    // If the root is gone, the new map is empty and every known path is reported as removed.
    if (!now.contains(path)) changed.push_back(path);
  }
  snapshot_ = std::move(now);
  return changed;
}

base::Status Watcher::Run(std::stop_token stop, const Callback& on_change) {
  // The result is dropped because against an empty snapshot every file counts as added.
  if (auto first = Scan(); !first.ok()) return first.error();
  std::mutex mu;
  std::condition_variable_any cv;
  auto next = std::chrono::steady_clock::now() + interval_;
  for (;;) {
    {
      std::unique_lock lock(mu);
      // The predicate is constantly false, so the wait ends only at the deadline or on a stop
      // request, which wakes it early.
      if (cv.wait_until(lock, stop, next, [] { return false; }) || stop.stop_requested()) {
        return {};
      }
    }
    next += interval_;
    // Drops missed ticks. With a 400 ms interval, a scan from 400 to 1300 leaves next at 1200,
    // already past, so it moves to 1700.
    if (const auto now = std::chrono::steady_clock::now(); next < now) next = now + interval_;
    auto changed = Scan();
    if (!changed.ok()) return changed.error();
    if (!changed->empty() && on_change) on_change(std::move(*changed));
  }
}

}  // namespace tavik::watch

/*
 * Creates, lists, reads back and follows an application's log files. Opening makes missing
 * directories first and then hands out a File whose stream appends through the descriptor it owns.
 * The daily files lie in .logs under names built from the local date, and listing relies on those
 * names sorting by day. Tail reads a whole file through a buffered line splitter and keeps a
 * window of the last lines, while Follow polls from the file's end and passes raw bytes on.
 */
#include "logs/logs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>

#include "base/filepath.h"
#include "base/format.h"
#include "base/sysfile.h"

namespace tavik::logs {

namespace {

// 4 MiB, or 4194304 bytes, measured between reads on the bytes still waiting for a line end, which
// bounds how far the buffer grows.
constexpr size_t kMaxLine = 4 << 20;

base::Result<File> OpenAppend(const std::string& path) {
  // O_APPEND puts each write at the file's current end, so reopening a file keeps what earlier
  // runs wrote.
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!fd.valid()) return base::Errorf("log dosyasi acilamadi: %w", base::SysError("open", path, errno));
  return File(std::move(fd), path);
}

// Reads the rest of the file in lines for Tail; keeps the last `n`.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // False at the end of the file; an error for a line over the size limit.
  base::Result<bool> Next(std::string& line) {
    for (;;) {
      // Cutting a line only moves start_; the consumed front is erased once per read, not once per
      // line.
      if (size_t nl = buf_.find('\n', start_); nl != std::string::npos) {
        line.assign(buf_, start_, nl - start_);
        start_ = nl + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
      }
      // Text after the last newline counts as a line once: "third\nfourth" ends with fourth, and
      // the next call finds start_ at the end and returns false.
      if (eof_) {
        if (start_ >= buf_.size()) return false;
        line.assign(buf_, start_);
        start_ = buf_.size();
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
      }
      if (buf_.size() - start_ >= kMaxLine) return base::Error("bufio.Scanner: token too long");
      buf_.erase(0, start_);
      start_ = 0;
      char chunk[65536];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Error(std::strerror(errno));
      // At the end zero bytes are appended and the loop runs again, so that the branch above can
      // hand out the remainder.
      if (n == 0) eof_ = true;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buf_;
  size_t start_ = 0;
  bool eof_ = false;
};

}  // namespace

// The stream takes its descriptor from fd_, so fd_ must stay declared before stream_; that order
// also destroys the stream while the descriptor is still open.
File::File(base::UniqueFd fd, std::string path)
    : fd_(std::move(fd)),
      path_(std::move(path)),
      stream_(std::make_unique<base::FdOStream>(fd_.get())) {}

// The stream lives on the heap, so a reference taken from stream() stays valid when the File
// moves.
File::File(File&& o) noexcept
    : fd_(std::move(o.fd_)), path_(std::move(o.path_)), stream_(std::move(o.stream_)) {}

std::string Path(std::string_view dir, base::SysNanos t) {
  const base::CivilTime c = base::Civil(base::InLocalZone(t));
  return base::JoinPath({dir, ".logs", base::Sprintf("%04d%02d%02d.log", c.year, c.month, c.day)});
}

std::string Today(std::string_view dir) { return Path(dir, base::LocalNow().at); }

base::Result<File> Open(std::string_view dir) {
  if (auto st = base::MakeDirs(base::JoinPath({dir, ".logs"})); !st.ok()) {
    return base::Errorf("log dizini olusturulamadi: %w", st.error());
  }
  return OpenAppend(Today(dir));
}

base::Result<File> OpenFile(std::string_view dir, std::string_view name) {
  const std::string path = base::IsAbsPath(name) ? std::string(name) : base::JoinPath({dir, name});
  if (auto st = base::MakeDirs(base::DirName(path)); !st.ok()) {
    return base::Errorf("log dizini olusturulamadi: %w", st.error());
  }
  return OpenAppend(path);
}

base::Result<std::vector<std::string>> List(std::string_view dir) {
  const std::string logs = base::JoinPath({dir, ".logs"});
  std::vector<std::string> out;
  DIR* d = ::opendir(logs.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return out;
    return base::SysError("open", logs, errno);
  }
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    if (!name.ends_with(".log")) continue;
    const std::string path = base::JoinPath({logs, name});
    struct stat st {};
    // Some file systems report no entry type, and only then is lstat asked.
    if (e->d_type == DT_DIR ||
        (e->d_type == DT_UNKNOWN && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
      continue;
    }
    out.push_back(path);
  }
  ::closedir(d);
  // The paths share one directory prefix and the dates are zero-padded, so descending text order
  // puts 20240502.log before 20240501.log.
  std::sort(out.begin(), out.end(), std::greater<>());
  return out;
}

base::Result<std::vector<std::string>> Tail(const std::string& path, int64_t n) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return base::SysError("open", path, errno);
  std::deque<std::string> kept;
  LineReader reader(fd.get());
  std::string line;
  for (;;) {
    auto more = reader.Next(line);
    if (!more.ok()) return more.error();
    if (!*more) break;
    // With n of zero or less nothing is kept, yet the file is still read through, so an overlong
    // line is reported all the same.
    if (n <= 0) continue;
    if (static_cast<int64_t>(kept.size()) == n) kept.pop_front();
    kept.push_back(std::move(line));
  }
  return std::vector<std::string>(std::make_move_iterator(kept.begin()),
                                  std::make_move_iterator(kept.end()));
}

base::Status Follow(std::stop_token stop, const std::string& path, std::ostream& w,
                    std::chrono::milliseconds interval) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return base::SysError("open", path, errno);
  if (::lseek(fd.get(), 0, SEEK_END) < 0) return base::SysError("seek", path, errno);
  std::mutex mu;
  std::condition_variable_any cv;
  char buf[4096];
  while (!stop.stop_requested()) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      if (!w.write(buf, n).flush()) return base::Error("log ciktisi yazilamadi");
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    std::unique_lock lock(mu);
    // The predicate is always false, so the wait ends at the interval or as soon as stop is
    // requested; mu guards no data and is there because the wait needs a lock.
    cv.wait_for(lock, stop, interval, [] { return false; });
  }
  return {};
}

}  // namespace tavik::logs

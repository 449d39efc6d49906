/*
 * Replaces an installed executable with a new one that has first proved it runs. UpdateTarget
 * settles which file is meant, and ReplaceExecutable writes the new program to a temporary file in
 * the same directory, starts it through RunVersion, and only after the right answer moves the old
 * file aside and the new one into place. Fd and RemoveOnExit tidy up on each early return, so the
 * order in which they are created and released matters.
 */
#include "cli/update_install.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/utf8.h"

extern char** environ;

namespace tavik::cli {

using base::Error;
using base::Errorf;
using base::Result;
using base::Status;

namespace {

Error ErrnoError(int err) { return Error(std::strerror(err)); }

// Closes the descriptor on every way out.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }
  int get() const { return fd_; }
  // Closes now; the result of close(2).
  int Reset() {
    // -1 stands for nothing open, so a second Reset, such as the destructor's after an explicit
    // one, closes nothing and returns 0.
    const int rc = fd_ >= 0 ? ::close(fd_) : 0;
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// Deletes a file name when the scope ends, unless released.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::string path) : path_(std::move(path)) {}
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;
  ~RemoveOnExit() {
    // An empty path marks the guard as released.
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  void Release() { path_.clear(); }

 private:
  std::string path_;
};

// write may take only part of the data or be interrupted by a signal, so it is repeated with the
// rest until nothing is left. `path` serves only the error message.
Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Errorf("%s: %s", path, std::strerror(errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Runs `program version` with no input and stderr discarded; its standard output, or why it
// did not run or did not end with status 0.
Result<std::string> RunVersion(const std::string& program) {
  int pipe_fds[2];
  // Close-on-exec keeps both pipe ends out of the child; the copy that dup2 makes as its standard
  // output does not inherit the flag.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return ErrnoError(errno);
  Fd read_end(pipe_fds[0]);
  Fd write_end(pipe_fds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string arg0 = program;
  std::string arg1 = "version";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = 0;
  const int spawn_rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy must be closed before reading: while any write end is open, the loop below
  // would never see the end of the output.
  write_end.Reset();
  if (spawn_rc != 0) return ErrnoError(spawn_rc);

  std::string output;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buf, static_cast<size_t>(n));
  }
  // Waited for only after the output is drained, since a child that fills the pipe blocks until
  // someone reads and would never end.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return ErrnoError(errno);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    return Errorf("exit status %d", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) return Errorf("signal: %s", strsignal(WTERMSIG(status)));
  return output;
}

}  // namespace

Result<std::string> ExecutablePath() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  // readlink cuts a long path silently and adds no null byte, so a completely filled buffer counts
  // as too long.
  if (n < 0 || static_cast<size_t>(n) >= sizeof buf) {
    return Errorf("calistirilabilir dosya bulunamadi: %w",
                  n < 0 ? ErrnoError(errno) : Error("yol cok uzun"));
  }
  return std::string(buf, static_cast<size_t>(n));
}

Result<std::string> UpdateTarget(std::string_view executable, bool force) {
  std::string path(executable);
  if (path.empty()) {
    Result<std::string> own = ExecutablePath();
    if (!own.ok()) return own.error();
    path = std::move(*own);
  }
  char resolved_buf[PATH_MAX];
  if (::realpath(path.c_str(), resolved_buf) == nullptr) {
    return Errorf("%s cozulemedi: %v", path, ErrnoError(errno));
  }
  const std::string resolved(resolved_buf);
  struct stat st {};
  // Only a link as the last element is refused. If just a parent directory is a link, the resolved
  // path differs too, but lstat finds a regular file and the update goes on.
  if (resolved != path && !force && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return Errorf(
        "%s bir sembolik bag -> %s\n"
        "  bu bir gelistirme kurulumu (make tavik-enabled); guncellemek icin: make tavik-rebuild\n"
        "  yine de yayin ikilisini bagin hedefine yazmak icin: tavik update --force",
        path, resolved);
  }
  return resolved;
}

int PosixRename(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str());
}

Status ReplaceExecutable(const std::string& path, std::string_view binary, std::string_view version,
                         const RenameFn& rename) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  // A bare name such as "tavik" has no parent path, which means the current directory.
  const std::string dir = parent.empty() ? std::string(".") : parent.string();
  // The same directory as the target, so the final rename stays within one file system and needs
  // no copying.
  std::string temp = dir + "/.tavik-update-XXXXXX";
  Fd file(::mkstemp(temp.data()));
  if (file.get() < 0) {
    // Kept at once, because later calls may overwrite errno.
    const int err = errno;
    if (err == EACCES || err == EPERM) {
      return Errorf("%s dizinine yazma izni yok; sudo tavik update ile deneyin", dir);
    }
    return Errorf("%s: %s", temp, std::strerror(err));
  }
  // Created only now, after mkstemp has put the real name into `temp`.
  RemoveOnExit cleanup(temp);

  if (Status s = WriteAll(file.get(), binary, temp); !s.ok()) return s;
  // mkstemp creates the file readable and writable by its owner only; it has to be executable for
  // the trial run and for users afterwards.
  if (::fchmod(file.get(), 0755) != 0) return Errorf("%s: %s", temp, std::strerror(errno));
  // Must be closed before the trial run: Linux refuses to execute a file that is open for writing.
  // close can also report a write error that came late.
  if (file.Reset() != 0) return Errorf("%s: %s", temp, std::strerror(errno));

  Result<std::string> answer = RunVersion(temp);
  if (!answer.ok()) return Errorf("indirilen ikili calismadi, kurulmadi: %v", answer.error());
  // The answer normally ends in a line break, which must not count in the comparison.
  const std::string found(base::TrimSpace(*answer));
  const std::string expected = base::Sprintf("tavik %s", version);
  if (found != expected) {
    return Errorf("indirilen ikili %q diyor, %q bekleniyordu; kurulmadi", found, expected);
  }

  // Drops the copy kept by an earlier update. The result is not looked at: if something there
  // can't be removed or replaced, the rename that follows fails and reports it, with `path` still
  // in place.
  const std::string old = path + ".old";
  ::unlink(old.c_str());
  if (rename(path, old) != 0) {
    return Errorf("%s -> %s tasinamadi: %s", path, old, std::strerror(errno));
  }
  if (rename(temp, path) != 0) {
    // Saved because putting the old file back may change errno, and the message must give the
    // reason of the first failure.
    const int err = errno;
    rename(old, path);
    return Errorf("%s -> %s tasinamadi: %s", temp, path, std::strerror(err));
  }
  // The temporary name has become `path`, so there is nothing left to delete.
  cleanup.Release();
  return {};
}

}  // namespace tavik::cli

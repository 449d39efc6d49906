/*
 * Stores each run record in a file named by its process number and uses the directory itself as
 * the index. A Registry holds only the directory path, so every query reads the disk again and
 * sees what other processes have changed. Entries scans the names and loads each file through
 * Load, keeping the file's number beside the record; List drops that number, while Prune uses it
 * to choose and delete files.
 */
#include "procs/registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/filepath.h"
#include "base/format.h"
#include "base/sysfile.h"
#include "base/unique_fd.h"
#include "procs/process.h"

namespace tavik::procs {

namespace {

// Reads a whole file that belongs to the current user; ENOENT for files of other users.
base::Result<std::string> ReadOwnFile(const std::string& path, int& err) {
  // With O_NOFOLLOW a symbolic link in the last place fails with ELOOP, which is reported below as
  // a missing file. Owner and type are then taken from the open descriptor, so they describe the
  // very file that is read, even if the path is replaced meanwhile.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat st {};
  if (!fd.valid() || fstat(fd.get(), &st) != 0) {
    err = errno == ELOOP ? ENOENT : errno;
    return base::SysError("open", path, err);
  }
  if (st.st_uid != geteuid() || !S_ISREG(st.st_mode)) {
    err = ENOENT;
    return base::SysError("open", path, err);
  }
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    // A read interrupted by a signal is repeated; text gathered so far is kept.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      return base::SysError("read", path, err);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

}  // namespace

base::Result<std::string> Home() {
  // An empty variable counts as unset; otherwise the run directory would become a relative path.
  if (const char* home = std::getenv("TAVIK_HOME"); home != nullptr && *home != '\0') {
    return std::string(home);
  }
  auto user = base::UserHomeDir();
  if (!user.ok()) return base::Errorf("kullanici dizini bulunamadi: %w", user.error());
  return base::JoinPath({*user, ".tavik"});
}

base::Result<Registry> Registry::Open() {
  auto home = Home();
  if (!home.ok()) return home.error();
  const std::string dir = base::JoinPath({*home, "run"});
  // Every serve opens the registry: the common case, where the home exists, costs one call.
  if (mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) return Registry(dir);
  std::error_code ec;
  // Creates missing parents as well, with default permissions; only the run directory gets 0700.
  std::filesystem::create_directories(*home, ec);
  // EEXIST is accepted here too, since another process may have created the directory after the
  // first attempt.
  if (!ec && mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    ec = std::error_code(errno, std::generic_category());
  }
  if (ec) {
    return base::Errorf("surec kayit dizini olusturulamadi: %w",
                        base::Errorf("mkdir %s: %s", dir, ec.message()));
  }
  return Registry(dir);
}

std::string Registry::Path(int64_t pid) const {
  // Entries parses this name back: 42 gives "42.json".
  return base::JoinPath({dir_, base::Sprintf("%d.json", pid)});
}

base::Status Registry::Save(const Record& r) const {
  const std::string path = Path(r.pid);
  const std::string text = EncodeRecord(r);
  // Written to a temporary name and renamed, so a reader never sees half a record.
  return base::WriteFileAtomic(path, text);
}

base::Result<Record> Registry::Load(int64_t pid) const {
  int err = 0;
  auto text = ReadOwnFile(Path(pid), err);
  if (!text.ok()) {
    // Missing, foreign and linked files all arrive as ENOENT and share this message; other
    // failures keep their own.
    if (err == ENOENT) return base::Errorf("pid %d icin kayit bulunamadi", pid);
    return text.error();
  }
  auto rec = DecodeRecord(*text);
  // The number inside the record is not compared with `pid`; Prune does that.
  if (!rec.ok()) return base::Errorf("kayit okunamadi (pid %d): %w", pid, rec.error());
  return rec;
}

base::Status Registry::Remove(int64_t pid) const {
  const std::string path = Path(pid);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::SysError("remove", path, errno);
  return {};
}

base::Result<std::vector<Registry::Entry>> Registry::Entries() const {
  std::vector<Entry> out;
  DIR* d = ::opendir(dir_.c_str());
  if (d == nullptr) {
    // A directory that does not exist is an empty registry, not an error.
    if (errno == ENOENT) return out;
    return base::SysError("open", dir_, errno);
  }
  // The numbers are gathered first, so the directory is closed before the files are opened.
  std::vector<int64_t> pids;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    // The length check drops a bare ".json", which has no digits. Some file systems do not report
    // the type; a directory that slips through is refused later by ReadOwnFile.
    if (e->d_type == DT_DIR || name.size() <= 5 || !name.ends_with(".json")) continue;
    const std::string_view digits = name.substr(0, name.size() - 5);
    int64_t pid = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    // The whole stem must be a number: for "12x" parsing stops at the x, and a value too large for
    // int64_t sets `ec`.
    if (ec != std::errc() || ptr != digits.data() + digits.size()) continue;
    pids.push_back(pid);
  }
  ::closedir(d);
  for (int64_t pid : pids) {
    auto rec = Load(pid);
    // A file that vanished since the scan, or that cannot be decoded, is left out without failing
    // the rest.
    if (rec.ok()) out.push_back(Entry{pid, std::move(*rec)});
  }
  // Ordered by the recorded number; records that share one, such as a copied file, come in no
  // particular order.
  std::sort(out.begin(), out.end(),
            [](const Entry& a, const Entry& b) { return a.record.pid < b.record.pid; });
  return out;
}

base::Result<std::vector<Record>> Registry::List() const {
  auto entries = Entries();
  if (!entries.ok()) return entries.error();
  std::vector<Record> out;
  out.reserve(entries->size());
  for (Entry& e : *entries) out.push_back(std::move(e.record));
  return out;
}

base::Result<std::vector<int64_t>> Registry::Prune() const {
  auto entries = Entries();
  if (!entries.ok()) return entries.error();
  std::vector<int64_t> removed;
  for (const Entry& e : *entries) {
    // A record under another number's name (copied or edited by hand) can never be removed
    // through its own number: it goes with the file it was read from.
    if (e.file_pid == e.record.pid && IsRecordedRun(e.record)) continue;
    // The first failure ends the pass, and files already removed stay removed although their
    // numbers are not returned.
    if (auto st = Remove(e.file_pid); !st.ok()) return st.error();
    removed.push_back(e.file_pid);
  }
  return removed;
}

}  // namespace tavik::procs

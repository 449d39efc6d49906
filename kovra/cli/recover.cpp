// kovra recover: the explicit recovery behind KOVRA_RECOVER, with a dry run on a copy.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "kovra/check/check.h"
#include "kovra/cli/commands.h"
#include "kovra/cli/container_args.h"

namespace kovra::cli {

namespace fs = std::filesystem;

const std::string_view kRecoverUsage = R"(usage: kovra recover [--dry-run] [--passphrase-file FILE] <container>

Opens a damaged container with what the damage left, as KOVRA_RECOVER does for one open:
the commits of a damaged log up to the damage, a log that an older kovra.state does not know,
side files (kovra.state, .sum files) written anew from the data, the rows left when a data
file is lost (with the counts and indexes of their schemas rebuilt from them). Before it
changes the log it copies it beside it as wal.log.damaged-N. It prints every step, then checks
the container as kovra check does. docs/kovra-recovery.md has the table of what is kept.

  --dry-run   recover a copy in a temporary directory instead and say what would be kept and
              what lost; the container itself is not touched

Exit status: 0 the container opens and checks clean; 1 damage is left (a backup is the way
back); 2 the container could not be recovered (usage, not found, in use).
)";

namespace {

// A temporary copy of a container for a dry run, taken under its lock, removed at the end.
struct Copy {
  // The copied container, one level below a temporary base directory. Empty until TakeCopy sets
  // it, which tells the destructor there is nothing to remove.
  fs::path dir;
  ~Copy() {
    std::error_code ec;
    // Removes the parent, which is the base directory TakeCopy made, and the copy with it. The
    // error_code form keeps a failed removal from throwing out of a destructor.
    if (!dir.empty()) fs::remove_all(dir.parent_path(), ec);
  }
};

// Gives the path of the copy, or nothing with the reason in why. The lock is held until the
// copying ends, so a program that respects it can't change the files halfway through.
std::optional<std::string> TakeCopy(const std::string& from, Copy& copy, std::string& why) {
  const std::string lock = from + "/kovra.lock";
  // Opened without O_CREAT, so a directory that has no lock file is refused and does not gain one.
  const int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
  // LOCK_NB makes a held lock fail at once instead of waiting for the other program to finish.
  if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    why = fd < 0 ? from + " is not a Kovra container" : from + " is in use by another program";
    if (fd >= 0) ::close(fd);
    return std::nullopt;
  }
  std::error_code ec;
  std::random_device rd;
  const fs::path base = fs::temp_directory_path(ec) / ("kovra-recover-" + std::to_string(rd()));
  fs::create_directories(base, ec);
  // Narrowed to the owner before the copy starts, so the data goes into a directory already closed
  // to other users.
  if (!ec) fs::permissions(base, fs::perms::owner_all, ec);
  // Set before copying, so that a copy that fails halfway is removed as well.
  copy.dir = base / fs::path(from).filename();
  if (!ec) fs::copy(from, copy.dir, fs::copy_options::recursive, ec);
  ::close(fd);
  if (ec) {
    why = "cannot copy " + from + ": " + ec.message();
    return std::nullopt;
  }
  return copy.dir.string();
}

}  // namespace

int RunRecover(const Io& io, std::span<const std::string> args) {
  constexpr FlagSpec kFlags[] = {{"--dry-run", false}};
  auto target = ParseContainerArgs(io, "recover", args, kFlags);
  if (!target) return 2;
  const bool dry = target->args.Has("--dry-run");
  // Declared before db, so it is destroyed after it: the database is gone before its files are
  // deleted.
  Copy copy;
  // The path that is opened, which a dry run replaces with the copy's. The closing messages keep
  // using target->path, so they name the container the user gave.
  std::string path = target->path;
  if (dry) {
    std::string why;
    auto copied = TakeCopy(target->path, copy, why);
    if (!copied) {
      io.err << "kovra recover: " << why << "\n";
      return 2;
    }
    path = *copied;
  }
  const std::string lead = dry ? "would: " : "";
  Options opt = target->options;
  opt.Recover = true;
  size_t steps = 0;
  // Has to be set before DB::Open, because recovery runs inside that call. The count it keeps is
  // how the end of the function knows that nothing was recovered.
  opt.OnRecover = [&](const std::string& step) {
    ++steps;
    io.out << lead << step << "\n";
  };
  auto db = DB::Open(path, opt);
  if (!db) {
    const std::string& m = db.error().Message();
    io.out << (dry ? "recovery would fail: " : "recovery failed: ") << m << "\n";
    return IsDamage(m) ? 1 : 2;
  }
  // Checked even when no step was reported, because the exit status follows the findings and not
  // the number of steps: a recovery with three steps and a clean check returns 0, one with no
  // steps and a finding that fails the report returns 1.
  check::Report report = check::CheckDB(**db);
  (void)(*db)->Close();
  if (steps == 0) io.out << target->path << ": nothing to recover\n";
  for (const check::Finding& f : report.findings) {
    io.out << (dry ? "would be left damaged: " : "left damaged: ") << f.Text() << "\n";
  }
  io.out << target->path << ": " << (dry ? "would keep " : "keeps ") << report.rows
         << " rows; " << (report.ok() ? "the check finds no damage" : "a backup is the way back")
         << "\n";
  return report.ok() ? 0 : 1;
}

}  // namespace kovra::cli

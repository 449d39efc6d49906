// kovra check: the consistency checker over a container, for people and for timers.
#include <map>

#include "kovra/check/check.h"
#include "kovra/cli/commands.h"
#include "kovra/cli/container_args.h"
#include "kovra/storage/errors.h"

namespace kovra::cli {

// Runs the consistency checker on one container, prints its findings grouped by file and turns the
// report into an exit status that a timer can act on. A container that did not open for a reason
// other than damage gets a message on the error stream and status 2. Damage, even when it kept the
// container from opening, goes to the listing and status 1; a report without findings to show ends
// in a summary and 0.
const std::string_view kCheckUsage = R"(usage: kovra check [--passphrase-file FILE] <container>

Reads every page of every data file of the container (checksums, authentication, the page
versions that the .sum side files record), walks every tree and free list, and compares every
index with its table and every row count with the rows. Prints what it finds, by file and
page. It opens the container as any program does (a damaged one is refused, and that refusal
is what it prints) and changes nothing else.

The passphrase of an encrypted container comes from KOVRA_PASSPHRASE or from the first line
of --passphrase-file, never from the command line; a key in the keychain needs neither.

Exit status: 0 nothing found; 1 damage found (docs/kovra-recovery.md says what to do);
2 the container could not be checked (usage, not found, in use).
)";

int RunCheck(const Io& io, std::span<const std::string> args) {
  auto target = ParseContainerArgs(io, "check", args, {});
  if (!target) return 2;
  check::Report report = check::CheckContainer(target->path, target->options);
  // Only the first finding decides here. A container in use is no damage and leaves with 2, while
  // a refusal that IsDamage recognises falls through to the listing below.
  if (!report.opened && !report.findings.empty() &&
      !IsDamage(report.findings.front().what)) {
    const std::string& why = report.findings.front().what;
    // The finding carries its reason as text, so a lock is recognised by searching for ErrLocked's
    // message inside it; changing how that message is passed on would lose the advice below.
    if (why.find(storage::ErrLocked.Message()) != std::string::npos) {
      // The checker reads every file under the container's own lock; a running holder keeps it.
      io.err << "kovra check: " << target->path
             << " is held by a running process (a tavik serve or kovra serve); the checker "
                "needs the container to itself. Stop that process and check again, or check a "
                "copy taken while it runs: kovra backup "
             << target->path << " copy.kbak; kovra restore copy.kbak copy.kovc; kovra check "
                                "copy.kovc\n";
      return 2;
    }
    io.err << "kovra check: " << why << "\n";
    return 2;
  }
  // By file, in the order found.
  std::map<std::string, std::vector<const check::Finding*>> by_file;
  // Stores pointers into report.findings, so the report must stay alive and unchanged until the
  // listing is printed. The map orders files by name; the order found holds within each file.
  for (const check::Finding& f : report.findings) by_file[f.file].push_back(&f);
  for (const auto& [file, list] : by_file) {
    // An empty file name marks a finding about no particular file; it sorts first and is headed
    // "container".
    io.out << (file.empty() ? std::string("container") : file) << ":\n";
    for (const check::Finding* f : list) {
      // Tests whether a page is present, not its number, so a finding on page 0 still prints "page
      // 0: ".
      io.out << "  " << (f->page ? "page " + std::to_string(*f->page) + ": " : "") << f->what
             << "\n";
    }
  }
  if (report.ok()) {
    io.out << target->path << ": no damage found (" << report.files << " files, "
           << report.pages << " pages, " << report.trees << " trees, " << report.indexes
           << " indexes, " << report.rows << " rows)\n";
    return 0;
  }
  io.out << target->path << ": " << report.findings.size() << " finding"
         << (report.findings.size() == 1 ? "" : "s") << "\n";
  return 1;
}

}  // namespace kovra::cli

// kovra backup, kovra restore and kovra verify: encrypted backups written while commits go on,
// checked, and made into new containers.
#include <sys/stat.h>

#include "kovra/backup/restore.h"
#include "kovra/cli/args.h"
#include "kovra/cli/commands.h"
#include "kovra/storage/env.h"
#include "kovra/tools/conn.h"
#include "kovra/tools/info.h"

namespace kovra::cli {
namespace {

// Runs the backup, restore and verify commands, which share one order of steps: parse the flags,
// count the positionals, read the backup passphrase, do the work, wipe the passphrase, report. A
// bad command line returns 2 before a passphrase is read; whatever fails later returns 1. Backup
// works through a connection from tools::Connect, so the container may be held by another process,
// while restore and verify go to the files directly through PosixEnv.
tools::SecretSource BackupPassphrase(const Args& args, bool confirm) {
  tools::SecretSource src;
  src.file = args.Get("--backup-passphrase-file");
  src.env = "KOVRA_BACKUP_PASSPHRASE";
  src.prompt = "backup passphrase: ";
  src.flag = "--backup-passphrase-file";
  src.confirm = confirm;
  return src;
}

// The container, or the login to the process that holds it.
tools::Reach ReachOf(const Args& args, const std::string& container) {
  // Args::Get returns "" for a flag that was not given, so an absent -u or password file reaches
  // tools::Connect as an empty string. The secrets travel as places to look (a file, an
  // environment variable), not as values.
  tools::Reach r;
  r.target = container;
  r.user = args.Get("-u");
  r.password = {args.Get("--password-file"), "KOVRA_PASSWORD", "", "--password-file"};
  r.passphrase = {args.Get("--passphrase-file"), "KOVRA_PASSPHRASE", "", "--passphrase-file"};
  return r;
}

// A failed stat gives 0 instead of an error: the size is only printed in the closing message, and
// a finished backup must not be reported as failed because of it.
uint64_t FileSize(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

}  // namespace

const std::string_view kBackupUsage =
    "usage: kovra backup [flags] <container> <backup file>\n"
    "\n"
    "Writes a consistent copy of the container, as of the moment the backup begins, into one\n"
    "encrypted and compressed file; commits go on meanwhile. The file is created owner-only and\n"
    "never replaces an existing one. The backup's passphrase (at least 12 characters) comes\n"
    "from --backup-passphrase-file, else KOVRA_BACKUP_PASSPHRASE, else it is asked twice.\n"
    "A container that a running tavik serve or kovra serve holds is backed up through the\n"
    "socket that process serves in it, by a user with admin on '*' (root unless -u).\n"
    "\n"
    "flags:\n"
    "  --backup-passphrase-file <file>  the backup's passphrase (its first line)\n"
    "  --passphrase-file <file>         an encrypted container's own passphrase\n"
    "  -u <user>                        log in as this user (a held container: default root)\n"
    "  --password-file <file>           the login's password (else KOVRA_PASSWORD, else asked)\n";

const std::string_view kRestoreUsage =
    "usage: kovra restore [--backup-passphrase-file <file>] <backup file> <new container>\n"
    "\n"
    "Checks every chunk of the backup and writes its files into a new container; the path\n"
    "must not exist (a restore never writes over a container). The container appears only\n"
    "once it is whole. A backup of an encrypted container restores encrypted, its key under\n"
    "the backup's passphrase (kovra keys changes it).\n";

const std::string_view kVerifyUsage =
    "usage: kovra verify [--backup-passphrase-file <file>] <backup file>\n"
    "\n"
    "Reads the whole backup without writing anything: the passphrase, every chunk's seal and\n"
    "place, the compressed archive and its files. Lists the files; exit status 1 when\n"
    "anything is wrong.\n";

int RunBackup(const Io& io, std::span<const std::string> argv) {
  constexpr FlagSpec kFlags[] = {{"--backup-passphrase-file", true},
                                 {"--passphrase-file", true},
                                 {"-u", true},
                                 {"--password-file", true}};
  auto args = ParseArgs(argv, kFlags);
  if (!args) return UsageError(io, "backup", args.error().Message());
  if (args->positional.size() != 2) {
    return UsageError(io, "backup", "give the container and the backup file");
  }
  const std::string& container = args->positional[0];
  const std::string& file = args->positional[1];
  // Confirmation is on only here. A mistyped passphrase would seal the backup under words nobody
  // knows, whereas restore and verify simply refuse a wrong one.
  auto pass = tools::ReadSecret(BackupPassphrase(*args, true));
  if (!pass) return Failed(io, "backup", "backup passphrase: " + pass.error().Message());
  auto conn = tools::Connect(ReachOf(*args, container));
  if (!conn) {
    // The passphrase is read before the connection is made, so this early return has to wipe it as
    // well.
    tools::Wipe(*pass);
    return Failed(io, "backup", conn.error().Message());
  }
  // The status is kept instead of returned at once, so that the wipe and the reset below run
  // whether or not the backup succeeded.
  Status st = (*conn)->Backup(file, *pass);
  tools::Wipe(*pass);
  // conn is a result around a pointer: (*conn)-> calls the connection, while conn-> reaches the
  // pointer itself, and reset() lets go of the connection before the outcome is printed.
  conn->reset();
  if (!st) return Failed(io, "backup", st.error().Message());
  io.out << "backup of " << container << " written to " << file << " ("
         << tools::ByteText(FileSize(file)) << ")\n";
  return 0;
}

int RunRestore(const Io& io, std::span<const std::string> argv) {
  // Restore knows this one flag. Anything else, -u included, is an unknown flag and ends in a
  // usage error with status 2.
  constexpr FlagSpec kFlags[] = {{"--backup-passphrase-file", true}};
  auto args = ParseArgs(argv, kFlags);
  if (!args) return UsageError(io, "restore", args.error().Message());
  if (args->positional.size() != 2) {
    return UsageError(io, "restore", "give the backup file and the new container");
  }
  auto pass = tools::ReadSecret(BackupPassphrase(*args, false));
  if (!pass) return Failed(io, "restore", "backup passphrase: " + pass.error().Message());
  auto c = backup::RestoreFile(storage::PosixEnv(), args->positional[0], args->positional[1],
                               *pass);
  // Wiped before the result is looked at, so the failure return below needs no wipe of its own.
  tools::Wipe(*pass);
  if (!c) return Failed(io, "restore", c.error().Message());
  // Adds up the sizes of the restored files, so the figure printed can differ from the size of the
  // compressed backup file.
  uint64_t bytes = 0;
  for (const auto& [name, size] : c->files) bytes += size;
  io.out << "restored " << args->positional[1] << " from the backup of " << c->header.created
         << " (" << c->files.size() << " files, " << tools::ByteText(bytes) << ")\n";
  // The restored key is under the backup's passphrase, not the one the source container had, so a
  // user who tries the old one would be locked out without this hint.
  if (c->header.source_encrypted) {
    io.out << "the container is encrypted; its passphrase is the backup's until you change it "
              "(kovra keys passphrase)\n";
  }
  return 0;
}

int RunVerify(const Io& io, std::span<const std::string> argv) {
  constexpr FlagSpec kFlags[] = {{"--backup-passphrase-file", true}};
  auto args = ParseArgs(argv, kFlags);
  if (!args) return UsageError(io, "verify", args.error().Message());
  if (args->positional.size() != 1) return UsageError(io, "verify", "give one backup file");
  auto pass = tools::ReadSecret(BackupPassphrase(*args, false));
  if (!pass) return Failed(io, "verify", "backup passphrase: " + pass.error().Message());
  auto c = backup::VerifyFile(storage::PosixEnv(), args->positional[0], *pass);
  tools::Wipe(*pass);
  if (!c) return Failed(io, "verify", c.error().Message());
  // The file list is put into a statement result so that tools::Render can lay it out like query
  // output; sizes become text because they share a row with the names.
  StatementResult r;
  r.Columns = {"file", "bytes"};
  for (const auto& [name, size] : c->files) r.Rows.push_back({name, std::to_string(size)});
  io.out << "a whole backup of " << (c->header.source_encrypted ? "an encrypted" : "a plain")
         << " container, taken " << c->header.created << "\n"
         << tools::Render(r, tools::Format::kTable);
  return 0;
}

}  // namespace kovra::cli

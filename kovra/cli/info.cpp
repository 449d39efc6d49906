// kovra info: what a container holds and what it takes on disk.

#include "kovra/cli/args.h"
#include "kovra/cli/commands.h"
#include "kovra/tools/conn.h"
#include "kovra/tools/info.h"

namespace kovra::cli {

const std::string_view kInfoUsage =
     "usage: kovra info [--json] [--passphrase-file <file>] [-u <user>] [--password-file <file>]\n"
     "                  <container>\n"
     "\n"
     "The page size, encryption, data files, page fill, log size, users and pool limits, and\n"
     "per schema its rows, files, pages and fill. A container that a running tavik serve or\n"
     "kovra serve holds is read through the socket that process serves in it, by a user with\n"
     "admin on '*' (root unless -u; the password from --password-file, else KOVRA_PASSWORD,\n"
     "else asked).\n";

// Hands the target and the sources of both secrets to tools::Connect, asks the connection for a
// finished report and prints it in one go, so a failed report leaves no partial output on io.out.
int RunInfo(const Io& io, std::span<const std::string> argv) {
  constexpr FlagSpec kFlags[] = {
      {"--json", false}, {"--passphrase-file", true}, {"-u", true}, {"--password-file", true}};
  auto args = ParseArgs(argv, kFlags);
  if (!args) return UsageError(io, "info", args.error().Message());
  if (args->positional.size() != 1) return UsageError(io, "info", "give one container");
  tools::Reach reach;
  reach.target = args->positional[0];
  reach.user = args->Get("-u");
  // Login password and container passphrase are both described up front, because which one is
  // needed depends on whether a running process holds the container (a login) or it is opened
  // directly (its passphrase).
  reach.password = {args->Get("--password-file"), "KOVRA_PASSWORD", "", "--password-file"};
  reach.passphrase = {args->Get("--passphrase-file"), "KOVRA_PASSPHRASE", "",
                      "--passphrase-file"};
  auto conn = tools::Connect(reach);
  if (!conn) return Failed(io, "info", conn.error().Message());
  auto report =
      (*conn)->Info(args->Has("--json") ? tools::Format::kJSON : tools::Format::kTable);
  // Drops the connection before the result is looked at, so it is closed on success and failure
  // alike; the report is a separate value and stays usable.
  conn->reset();
  if (!report) return Failed(io, "info", report.error().Message());
  io.out << *report;
  return 0;
}

}  // namespace kovra::cli

// kovra info: what a container holds and what it takes on disk.

#include "kovra/cli/args.h"
#include "kovra/cli/commands.h"
#include "kovra/tools/conn.h"
#include "kovra/tools/info.h"

namespace kovra::cli {

const std::string_view kInfoUsage =
     "usage: kovra info [--json] [--passphrase-file <file>] <container>\n"
     "\n"
     "The page size, encryption, data files, page fill, log size, users and pool limits, and\n"
     "per schema its rows, files, pages and fill.\n";

int RunInfo(const Io& io, std::span<const std::string> argv) {
  constexpr FlagSpec kFlags[] = {{"--json", false}, {"--passphrase-file", true}};
  auto args = ParseArgs(argv, kFlags);
  if (!args) return UsageError(io, "info", args.error().Message());
  if (args->positional.size() != 1) return UsageError(io, "info", "give one container");
  auto db = tools::OpenContainer(
      args->positional[0],
      {args->Get("--passphrase-file"), "KOVRA_PASSPHRASE", "", "--passphrase-file"});
  if (!db) return Failed(io, "info", db.error().Message());
  auto report =
      tools::InfoReport(**db, args->Has("--json") ? tools::Format::kJSON : tools::Format::kTable);
  (void)(*db)->Close();
  if (!report) return Failed(io, "info", report.error().Message());
  io.out << *report;
  return 0;
}

}  // namespace kovra::cli

#include "cli/cli.h"

#include "cli/flags.h"
#include "cli/update.h"
#include "version/version.h"

namespace tavik::cli {

int Main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (!args.empty() && (args[0] == "version" || args[0] == "-v" || args[0] == "--version")) {
    out << version::ShortLine() << "\n";
    return 0;
  }
  if (!args.empty() && args[0] == "update") {
    const base::Status s = RunUpdate(out, err, std::span(args).subspan(1));
    if (s.ok() || IsHelp(s.error())) return 0;
    err << "tavik: " << s.error().Message() << "\n";
    return 1;
  }
  err << "kullanim: tavik <komut> [argumanlar]\n";
  return 1;
}

}  // namespace tavik::cli

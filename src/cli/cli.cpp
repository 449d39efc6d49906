#include "cli/cli.h"

#include "version/version.h"

namespace tavik::cli {

int Main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (!args.empty() && (args[0] == "version" || args[0] == "-v" || args[0] == "--version")) {
    out << version::ShortLine() << "\n";
    return 0;
  }
  err << "kullanim: tavik <komut> [argumanlar]\n";
  return 1;
}

}  // namespace tavik::cli

#include <string>
#include <vector>

#include "base/fdstream.h"
#include "cli/cli.h"

int main(int argc, char** argv) {
  // Unbuffered and locked: output reaches log files at once and stays whole across threads.
  tavik::base::FdOStream out(1);
  tavik::base::FdOStream err(2);
  const std::vector<std::string> args(argv + 1, argv + argc);
  return tavik::cli::Run(args, out, err);
}

// The `kovra` program: the database server and the tools of the Kovra engine.
#include <iostream>
#include <string>
#include <vector>

#include "kovra/cli/commands.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  return kovra::cli::Run(args, kovra::cli::Io{std::cout, std::cerr});
}

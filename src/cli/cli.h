#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace tavik::cli {

// Runs the command named by `args` (the arguments after the program name) and returns the
// process exit status: 0 on success or when help was asked for, 1 otherwise.
int Main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace tavik::cli

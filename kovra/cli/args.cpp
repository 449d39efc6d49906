// Command-line flags of the kovra commands.
#include "kovra/cli/args.h"

#include <ostream>

#include "base/format.h"
#include "kovra/cli/commands.h"

namespace kovra::cli {

// Splits a command's arguments into flags and positionals in one pass from left to right, and
// gives the commands two ways to report trouble. UsageError returns 2 and adds the first line of
// the usage text it finds by name in Commands(); Failed returns 1 and prints the message alone.
tavik::base::Result<Args> ParseArgs(std::span<const std::string> args,
                                    std::span<const FlagSpec> specs) {
  Args out;
  bool flags_done = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (flags_done || a == "-" || !a.starts_with("-")) {
      out.positional.push_back(a);
      continue;
    }
    if (a == "--") {
      flags_done = true;
      continue;
    }
    std::string name = a, value;
    bool inline_value = false;
    // Only a "--" flag is split, at its first "=": "--file=a=b" gives "--file" and "a=b", while
    // "-c=x" stays whole and is looked up under that name.
    if (const size_t eq = a.find('='); a.starts_with("--") && eq != std::string::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      inline_value = true;
    }
    const FlagSpec* known = nullptr;
    for (const FlagSpec& s : specs) {
      if (s.name == name) known = &s;
    }
    if (known == nullptr) return tavik::base::Errorf("unknown flag %s", name);
    if (known->value && !inline_value) {
      if (i + 1 >= args.size()) return tavik::base::Errorf("%s needs a value", name);
      // Taken as it stands, so a value may begin with "-"; the increment keeps the loop from
      // reading it again.
      value = args[++i];
    } else if (!known->value && inline_value) {
      return tavik::base::Errorf("%s takes no value", name);
    }
    out.flags[name] = value;
  }
  return out;
}

int UsageError(const Io& io, std::string_view command, std::string_view message) {
  io.err << "kovra " << command << ": " << message << "\n";
  for (const Command& c : Commands()) {
    if (c.name != command) continue;
    io.err << c.usage.substr(0, c.usage.find('\n')) << "\n(kovra help " << command
           << " tells more)\n";
  }
  return 2;
}

int Failed(const Io& io, std::string_view command, std::string_view message) {
  io.err << "kovra " << command << ": " << message << "\n";
  return 1;
}

}  // namespace kovra::cli

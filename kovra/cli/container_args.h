#pragma once
// What check and recover share: one container argument, the options to open it with (an
// encrypted container's passphrase read as every tool reads it) and telling damage from other
// failures.

#include <optional>
#include <span>
#include <string>

#include "kovra/cli/args.h"
#include "kovra/cli/commands.h"
#include "kovra/kovra/db.h"

namespace kovra::cli {

struct ContainerArgs {
  std::string path;
  Options options;
  Args args;
};

// Reads `[--passphrase-file FILE] [flags...] <container>` against `flags` (which need not list
// --passphrase-file). The passphrase is read only for a container whose key it opens: from
// that file, KOVRA_PASSPHRASE or a prompt. Prints a usage error itself and gives nothing then.
std::optional<ContainerArgs> ParseContainerArgs(const Io& io, std::string_view command,
                                                std::span<const std::string> argv,
                                                std::span<const FlagSpec> flags);

// Whether an error message reports damage (it says how to get the data back).
bool IsDamage(const std::string& message);

}  // namespace kovra::cli

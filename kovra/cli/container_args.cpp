/*
 * Turns the arguments of a command on one container into a path and the options to open it with,
 * and tells damage from other errors by the message text. Parsing comes before the container's
 * information is read, so a usage error ends the call before a passphrase is asked for.
 */
#include "kovra/cli/container_args.h"

#include <vector>

#include "kovra/storage/info.h"
#include "kovra/tools/secret.h"

namespace kovra::cli {

std::optional<ContainerArgs> ParseContainerArgs(const Io& io, std::string_view command,
                                                std::span<const std::string> argv,
                                                std::span<const FlagSpec> flags) {
  std::vector<FlagSpec> specs(flags.begin(), flags.end());
  specs.push_back({"--passphrase-file", true});
  auto args = ParseArgs(argv, specs);
  if (!args) {
    UsageError(io, command, args.error().Message());
    return std::nullopt;
  }
  if (args->positional.size() != 1) {
    UsageError(io, command, "give one container");
    return std::nullopt;
  }
  ContainerArgs out;
  out.path = args->positional[0];
  out.options.Mode = storage::kOpenExisting;
  // A key in the keychain needs no passphrase; one the passphrase wraps does.
  auto info = storage::ReadInfo(storage::PosixEnv(), out.path);
  // A failed ReadInfo is not reported here: the caller gets options without a passphrase and goes
  // on to its own open.
  if (info.ok() && info->Encrypted() && info->KeySource == "passphrase") {
    auto pass = tools::ReadSecret({args->Get("--passphrase-file"), "KOVRA_PASSPHRASE",
                                   "passphrase of " + out.path + ": ", "--passphrase-file"});
    if (!pass) {
      Failed(io, command, pass.error().Message());
      return std::nullopt;
    }
    out.options.Passphrase = std::move(*pass);
  }
  // Moved last, because the passphrase step above still reads a flag from args.
  out.args = std::move(*args);
  return out;
}

// The mark of damage is the recovery guide's path inside the message. Rewording an error so that
// it gains or loses that path changes the exit status RunRecover returns.
bool IsDamage(const std::string& message) {
  return message.find("docs/kovra-recovery.md") != std::string::npos;
}

}  // namespace kovra::cli

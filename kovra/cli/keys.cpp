// kovra keys: how a container is encrypted, and a new passphrase or a keychain key for it.
#include "kovra/cli/args.h"
#include "kovra/cli/commands.h"
#include "kovra/kovra/keys_source.h"
#include "kovra/storage/info.h"
#include "kovra/tools/conn.h"

namespace kovra::cli {

const std::string_view kKeysUsage =
    "usage: kovra keys <show | passphrase | keychain> [flags] <container>\n"
    "\n"
    "  show        how the container is encrypted and where its key is\n"
    "  passphrase  protects the key with a new passphrase (at least 12 characters; asked\n"
    "              twice, or --new-passphrase-file, or KOVRA_NEW_PASSPHRASE)\n"
    "  keychain    moves the key into the system keychain (KOVRA_KEYCHAIN chooses which)\n"
    "The data is not rewritten: only the container's information file changes, and a key the\n"
    "container kept in the keychain before is deleted from it. A container that a running\n"
    "tavik serve or kovra serve holds is changed through the socket that process serves in\n"
    "it, by a user with admin on '*' (root unless -u); keychain then means that process's\n"
    "keychain.\n"
    "\n"
    "flags:\n"
    "  --passphrase-file <file>      the current passphrase (else KOVRA_PASSPHRASE, else asked)\n"
    "  --new-passphrase-file <file>  the new passphrase\n"
    "  -u <user>                     log in as this user (a held container: default root)\n"
    "  --password-file <file>        the login's password (else KOVRA_PASSWORD, else asked)\n";

// The show action answers from the container's stored information, with no login or passphrase,
// and returns early. The other two connect and call ChangeKey. Everything that can be refused
// without the container, such as a wrong action or an unfit new passphrase, is refused before
// connecting.
int RunKeys(const Io& io, std::span<const std::string> argv) {
  constexpr FlagSpec kFlags[] = {{"--passphrase-file", true},
                                 {"--new-passphrase-file", true},
                                 {"-u", true},
                                 {"--password-file", true}};
  auto args = ParseArgs(argv, kFlags);
  if (!args) return UsageError(io, "keys", args.error().Message());
  if (args->positional.size() != 2) {
    return UsageError(io, "keys", "give show, passphrase or keychain, and the container");
  }
  const std::string& action = args->positional[0];
  const std::string& container = args->positional[1];
  // Must come before the work below: a misspelt action would otherwise fall through to ChangeKey
  // as a passphrase change with an empty passphrase.
  if (action != "show" && action != "passphrase" && action != "keychain") {
    return UsageError(io, "keys", "unknown action " + action);
  }
  if (action == "show") {
    auto info = storage::ReadInfo(storage::PosixEnv(), container);
    if (!info) return Failed(io, "keys", info.error().Message());
    // Being unencrypted is an ordinary answer to show, so the status is 0.
    if (!info->Encrypted()) {
      io.out << container << " is not encrypted\n";
      return 0;
    }
    io.out << container << " is encrypted with " << info->Encryption << "; its key is ";
    // Every key source other than "keychain" is described as a passphrase, so a further kind of
    // source would need its own branch here.
    if (info->KeySource == "keychain") {
      io.out << "in the system keychain (service kovra, account " << info->KeyRef << ")\n";
    } else {
      io.out << "protected by a passphrase (argon2id, " << info->KDFMemory << " KiB, "
             << info->KDFTime << " passes, " << info->KDFThreads << " threads)\n";
    }
    return 0;
  }
  // Stays empty for keychain, where ChangeKey's first argument is what selects the action.
  std::string next;
  if (action == "passphrase") {
    auto read = tools::ReadSecret({args->Get("--new-passphrase-file"), "KOVRA_NEW_PASSPHRASE",
                                   "new passphrase: ", "--new-passphrase-file", true});
    // The prefix tells this failure from one about the current passphrase or the login password,
    // which the same command may also need.
    if (!read) return Failed(io, "keys", "new passphrase: " + read.error().Message());
    next = std::move(*read);
    if (auto st = ValidPassphrase(next); !st) {
      // From here on, each way out wipes the new passphrase first: here, after a failed
      // connection, and after ChangeKey. A return added in between has to do the same.
      tools::Wipe(next);
      return Failed(io, "keys", st.error().Message());
    }
  }
  tools::Reach reach;
  reach.target = container;
  reach.user = args->Get("-u");
  reach.password = {args->Get("--password-file"), "KOVRA_PASSWORD", "", "--password-file"};
  reach.passphrase = {args->Get("--passphrase-file"), "KOVRA_PASSPHRASE", "", "--passphrase-file"};
  auto conn = tools::Connect(reach);
  if (!conn) {
    tools::Wipe(next);
    return Failed(io, "keys", conn.error().Message());
  }
  // True moves the key to the keychain; false puts it under the passphrase in next.
  Status st = (*conn)->ChangeKey(action == "keychain", next);
  // Wiped before the status is tested, so one call covers success and failure.
  tools::Wipe(next);
  conn->reset();
  if (!st) return Failed(io, "keys", st.error().Message());
  // Two texts are enough, since show has already returned and other words were refused.
  io.out << (action == "passphrase" ? "the key of " + container + " is now under the new passphrase\n"
                                    : "the key of " + container + " is now in the system keychain\n");
  return 0;
}

}  // namespace kovra::cli

#pragma once
// The administration that a container's own socket offers beside the database methods
// (kovra.local.v1.LocalAdmin), for a session logged in through DialSocket. A network server
// has none of it: each call there fails with the RPC's Unimplemented.
//
// Threads: as the session's other calls.

#include <functional>
#include <string_view>

#include "kovra/client/client.h"
#include "kovra/local/v1/admin.pb.h"

namespace kovra::client {

struct LocalAdmin {
  // Streams a backup of the database, as of the moment the call begins, into `write`, chunk by
  // chunk; the bytes are a backup file's. An error from `write` ends the call.
  static Status Backup(const Session& s, const Context& ctx, std::string_view passphrase,
                       const std::function<Status(std::string_view)>& write);
  // What the container holds and takes on disk.
  static Outcome<kovra::local::v1::InfoResponse> Info(const Session& s, const Context& ctx);
  // Puts the database key into the holder's keychain, or under `passphrase`.
  static Status ChangeKey(const Session& s, const Context& ctx, bool keychain,
                          std::string_view passphrase);
};

}  // namespace kovra::client

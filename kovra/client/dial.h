#pragma once

#include <string>

#include "kovra/client/client.h"

namespace kovra::client {

// The CA file Dial trusts: the given one, or certs/ca.crt under the Kovra home directory.
Outcome<std::string> CAFileFor(const Config& cfg);

// All of Dial once the CA file is chosen; a failure to choose it is reported where Dial would
// have met it, after the client certificate's checks.
Outcome<Client> DialWithCA(const Config& cfg, const Outcome<std::string>& caFile);

// A client of the owner-only socket of a container held by a running process (the server's
// SocketPath): no TLS, since only this system user can reach the socket; logins as over the
// network. Opens no connection yet.
Outcome<Client> DialSocket(const std::string& path);

}  // namespace kovra::client

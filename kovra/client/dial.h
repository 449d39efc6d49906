#pragma once

#include <string>

#include "kovra/client/client.h"

namespace kovra::client {

// The CA file Dial trusts: the given one, or certs/ca.crt under the Kovra home directory.
Outcome<std::string> CAFileFor(const Config& cfg);

// All of Dial once the CA file is chosen; a failure to choose it is reported where Dial would
// have met it, after the client certificate's checks.
Outcome<Client> DialWithCA(const Config& cfg, const Outcome<std::string>& caFile);

}  // namespace kovra::client

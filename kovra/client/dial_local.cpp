// Dial for programs that link the RPC client itself (its tests); the tavik program reaches the
// same code through the loaded module instead (loaded.cpp).
#include "kovra/client/dial.h"

namespace kovra::client {

Outcome<Client> Dial(const Config& cfg) { return DialWithCA(cfg, CAFileFor(cfg)); }

}  // namespace kovra::client

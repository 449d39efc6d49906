#pragma once

#include <string>
#include <string_view>

#include "kovra/keychain/keychain.h"

namespace kovra::keychain {

// The desktop secret service (libsecret over D-Bus), entries keyed by service and account.
Result<std::string> SecretServiceGet(std::string_view account);
Status SecretServiceSet(std::string_view account, std::string_view secret);
Status SecretServiceDelete(std::string_view account);

}  // namespace kovra::keychain

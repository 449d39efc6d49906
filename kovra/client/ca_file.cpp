// The default CA file, found through the engine's home directory.
#include <filesystem>

#include "kovra/client/dial.h"
#include "kovra/kovra/db.h"

namespace kovra::client {

Outcome<std::string> CAFileFor(const Config& cfg) {
  if (!cfg.CAFile.empty()) return cfg.CAFile;
  auto home = kovra::HomeDir();
  if (!home) return home.error();
  return (std::filesystem::path(*home) / "certs" / "ca.crt").string();
}

}  // namespace kovra::client

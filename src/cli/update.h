#pragma once

#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "cli/update_http.h"

namespace tavik::cli {

// Texts of the update row of the command table and its long help (printed by `help`).
inline constexpr std::string_view kUpdateSynopsis =
    "[tavik@latest|tavik@beta|tavik@X.Y.Z] [--check] [--force]";
inline constexpr std::string_view kUpdateSummary = "tavik'i yayindaki surume gunceller";
// The release API used when TAVIK_UPDATE_API is not set.
inline constexpr std::string_view kDefaultReleaseAPI = "https://api.tavikdil.org";
std::string UpdateLongHelp();

// Size limits of the updater; the defaults are the product's, tests pass smaller ones.
struct UpdateLimits {
  size_t manifest = size_t{1} << 20;   // manifest body; the rest is not read
  size_t archive = size_t{256} << 20;  // downloaded archive
  size_t binary = size_t{256} << 20;   // executable taken out of the archive
};

// Everything an update depends on besides its arguments.
struct UpdateEnv {
  std::string api_base;    // without trailing "/"
  std::string executable;  // empty: the running program's own
  std::string os;
  std::string arch;
  HttpClient client;
  UpdateLimits limits;
};

// The environment of `tavik update`: TAVIK_UPDATE_API (trailing "/" removed) or the default
// endpoint, this build's os and arch, a 300-second client.
UpdateEnv DefaultUpdateEnv();

// What `tavik update [hedef]` asks for: version "latest" or a version, and maybe a channel.
struct UpdateRequest {
  std::string version;
  std::string channel;
};
// "" / "tavik" / "tavik@latest" / "tavik@beta" / "tavik@v0.2.0" ...
base::Result<UpdateRequest> ParseUpdateTarget(std::string_view text);

// GETs `address` and returns its body; more than `limit` bytes fail.
base::Result<std::string> Download(const HttpClient& client, std::string_view address,
                                   size_t limit);

// `tavik update` with the given environment; progress goes to `out`, flag messages to `err`.
// Returns the flag parser's help result for -h (see IsHelp).
base::Status Update(std::ostream& out, std::ostream& err, std::span<const std::string> args,
                    const UpdateEnv& env);

// Entry point of the `update` command: Update with DefaultUpdateEnv().
base::Status RunUpdate(std::ostream& out, std::ostream& err, std::span<const std::string> args);

}  // namespace tavik::cli

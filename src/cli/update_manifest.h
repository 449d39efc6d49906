#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "cli/update_http.h"

namespace tavik::cli {

// One published archive of a release, for one platform.
struct ReleaseFile {
  std::string os;
  std::string arch;
  std::string name;  // archive file name; ".zip" marks a zip, anything else a .tar.gz
  int64_t size = 0;
  std::string sha256;  // hexadecimal, any case
  std::string url;     // empty: the default download address
};

// What the release API says about one release.
struct ReleaseManifest {
  std::string version;
  std::string channel;
  std::string released_at;
  std::vector<ReleaseFile> artifacts;
};

// The server's message and code from an error body {"error":{"code":..,"message":..}}.
struct ReleaseApiError {
  std::string code;
  std::string message;
};

// Decodes a manifest body; keys match without regard to case, unknown keys are ignored, a
// value of the wrong type fails.
base::Result<ReleaseManifest> DecodeManifest(std::string_view body);
base::Result<ReleaseApiError> DecodeApiError(std::string_view body);

// "darwin" and "macos" name the same system; the API calls it "macos".
std::string ApiOS(std::string_view os);

// <base>/v1/products/tavikdil/versions/<version>?os=<os>&arch=<arch>[&channel=<channel>], the
// inserted texts escaped.
std::string ManifestAddress(std::string_view api_base, std::string_view version,
                            std::string_view channel, std::string_view os, std::string_view arch);
// <base>/v1/download/tavikdil/<version>/<os>-<arch>, the inserted texts escaped.
std::string DownloadAddress(std::string_view api_base, std::string_view version,
                            std::string_view os, std::string_view arch);

// Asks the release API about `version` ("latest" or a version) on `channel` (may be empty).
base::Result<ReleaseManifest> FetchManifest(const HttpClient& client, std::string_view api_base,
                                            std::string_view version, std::string_view channel,
                                            std::string_view os, std::string_view arch,
                                            size_t max_body);

// The server's text made safe for the terminal: invalid bytes replaced, control characters
// removed.
std::string Printable(std::string_view text);

}  // namespace tavik::cli

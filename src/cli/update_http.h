#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace tavik::cli {

// One answer of the release server; `body` holds at most the bytes the caller asked for.
struct HttpResponse {
  long status = 0;
  std::string body;
  bool truncated = false;  // more body came than was kept
};

// Marks a failure that came after the answer's status line, while its body was read.
struct BodyReadFailure : base::ErrorDetail {};

// The updater's HTTP client: plain GETs that follow redirects and must finish, body included,
// within the timeout. It downloads code that is then run, so every address, redirects included,
// must be https; plain http is allowed only to the local machine (for tests).
class HttpClient {
 public:
  explicit HttpClient(std::chrono::milliseconds timeout = std::chrono::seconds(300));

  // GETs `url` keeping at most `max_body` bytes of the final answer's body.
  base::Result<HttpResponse> Get(std::string_view url, size_t max_body) const;

 private:
  std::chrono::milliseconds timeout_;
};

// Fails unless `url` is https, or http to 127.0.0.0/8, ::1 or localhost.
base::Status CheckReleaseAddress(std::string_view url);

// Percent-encodes everything but letters, digits and "-._~" (and the dots of "." or ".."), so a
// text stays one URL path segment or query value.
std::string EscapeComponent(std::string_view text);

}  // namespace tavik::cli

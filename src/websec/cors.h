#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tavik::websec {

// Cross-origin settings of one server: which origins may read answers, and what a preflight
// announces.
struct CorsConfig {
  std::vector<std::string> origins;
  bool allow_all = false;
  std::vector<std::string> methods{"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};
  std::vector<std::string> headers{"Content-Type", "Authorization", "X-CSRF-Token"};
  std::vector<std::string> exposed;
  bool credentials = false;
  int64_t max_age = 600;

  // A non-empty origin that is allowed (every origin with "*", else a case-blind match).
  bool Allows(std::string_view origin) const;
  // The CORS answer headers for `origin`; empty when it is not allowed.
  std::map<std::string, std::string> HeadersFor(std::string_view origin, bool preflight) const;
};

}  // namespace tavik::websec

#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"

// One outbound HTTP exchange over libcurl, limited to http and https (redirects included).
namespace tavik::httpclient {

inline constexpr int64_t kMaxResponseBytes = 33'554'432;
inline constexpr int kMaxRequests = 10;  // the first request and nine redirects

struct OutboundRequest {
  std::string method;  // upper case
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // canonical names, no repeats
  std::string body;
  bool has_body = false;
  std::chrono::seconds timeout{30};
  bool follow_redirects = true;
  int64_t max_body = kMaxResponseBytes;
};

struct InboundResponse {
  long status = 0;
  std::string url;                             // of the last request made
  std::map<std::string, std::string> headers;  // canonical name -> first value, last answer only
  std::string body;
};

// Why an exchange failed; the text is the transport's own.
struct TransferFailure {
  enum Kind { kSend, kRead, kTooLarge } kind;
  std::string text;
};

// Sends `req` and reads the whole answer. A header holding CR, LF or NUL, or a name that is no
// HTTP token, fails as kSend before anything is sent.
std::variant<InboundResponse, TransferFailure> Transfer(const OutboundRequest& req);

}  // namespace tavik::httpclient

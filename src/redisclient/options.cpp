/*
 * Builds the address used for dialling, error texts and pool keys.
 */
#include "redisclient/options.h"

#include <algorithm>

namespace tavik::redisclient {

std::string Options::Addr() const {
  // True for an empty host too, as all_of holds on an empty range.
  const bool blank = std::all_of(host.begin(), host.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  });
  const std::string h = blank ? std::string("localhost") : host;
  const std::string p = std::to_string(port > 0 ? port : kDefaultPort);
  if (h.find(':') != std::string::npos) return "[" + h + "]:" + p;
  return h + ":" + p;
}

}  // namespace tavik::redisclient

/*
 * Turns a server's cross-origin settings into answer headers. HeadersFor asks Allows first, so a
 * refused or empty origin gets no CORS header at all, not even the preflight ones.
 */
#include "websec/cors.h"

#include "base/utf8.h"

namespace tavik::websec {

namespace {

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

}  // namespace

bool CorsConfig::Allows(std::string_view origin) const {
  if (origin.empty()) return false;
  if (allow_all) return true;
  for (const std::string& o : origins) {
    if (base::EqualFold(o, origin)) return true;
  }
  return false;
}

std::map<std::string, std::string> CorsConfig::HeadersFor(std::string_view origin,
                                                          bool preflight) const {
  std::map<std::string, std::string> out;
  if (!Allows(origin)) return out;
  if (allow_all) {
    out.emplace("Access-Control-Allow-Origin", "*");
  } else {
    // The origin goes back as the request spelled it, not as the list does, because browsers
    // compare it with their own. Vary keeps a cache from giving one origin's answer to another.
    out["Access-Control-Allow-Origin"] = std::string(origin);
    out["Vary"] = "Origin";
  }
  if (credentials) out["Access-Control-Allow-Credentials"] = "true";
  if (!exposed.empty()) out["Access-Control-Expose-Headers"] = Join(exposed);
  if (preflight) {
    out["Access-Control-Allow-Methods"] = Join(methods);
    out["Access-Control-Allow-Headers"] = Join(headers);
    out["Access-Control-Max-Age"] = std::to_string(max_age);
  }
  return out;
}

}  // namespace tavik::websec

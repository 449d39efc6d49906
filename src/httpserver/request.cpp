#include "httpserver/request.h"

namespace tavik::httpserver {

namespace {

// The target without scheme and authority when it is in absolute form (http://host/path).
std::string_view OriginForm(std::string_view target) {
  const size_t scheme = target.find("://");
  if (target.empty() || target.front() == '/' || scheme == std::string_view::npos) return target;
  const std::string_view rest = target.substr(scheme + 3);
  const size_t path = rest.find_first_of("/?");
  return path == std::string_view::npos ? std::string_view() : rest.substr(path);
}

}  // namespace

std::string_view Request::Path() const {
  std::string_view t = OriginForm(target);
  t = t.substr(0, t.find('?'));
  return t.empty() ? std::string_view("/") : t;
}

std::string_view Request::RawQuery() const {
  const std::string_view t = OriginForm(target);
  const size_t q = t.find('?');
  return q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
}

}  // namespace tavik::httpserver

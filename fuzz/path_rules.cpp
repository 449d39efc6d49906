// Every matcher of a request path must read it alike: the routes, the path rules of before hooks
// and rate limits (one PathRule, as paths and as skip) and the static mounts. The first line of
// the input is a rule (also used as a route prefix and a mount prefix), the rest a request path
// as the request value holds it (decoded, any bytes). A disagreement aborts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/filepath.h"
#include "base/utf8.h"
#include "road/static.h"
#include "router/path.h"
#include "router/path_rule.h"
#include "router/table.h"

namespace {

namespace router = tavik::router;
namespace road = tavik::road;

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "matchers disagree: %s\n", what);
  std::abort();
}

// Whether a part of `rest` (the text after a prefix and its "/") is empty, "." or "..".
bool HasOddPart(std::string_view rest) {
  for (size_t at = 0;;) {
    const size_t slash = rest.find('/', at);
    const std::string_view part = rest.substr(at, slash - at);
    if (part.empty() || part == "." || part == "..") return true;
    if (slash == std::string_view::npos) return false;
    at = slash + 1;
  }
}

// The canonical form: one "/" in front, nothing to trim, no part to drop or resolve, and a
// fixed point.
void CheckCanonical(std::string_view in, const std::string& c) {
  Check(!c.empty() && c.front() == '/', "canonical path begins with /");
  Check(c == "/" || (c[1] != '/' && c.back() != '/'), "no slash at the ends");
  Check(tavik::base::TrimSpace(c) == c, "no white space at the ends");
  Check(c == "/" || tavik::base::TrimSpace(std::string_view(c).substr(1)) == c.substr(1),
        "no white space after the first slash");
  Check(c == "/" || !HasOddPart(std::string_view(c).substr(1)), "no empty, . or .. part");
  Check(router::CanonicalPath(c) == c, "canonical path is a fixed point");
  std::string storage;
  Check(router::CanonicalInto(in, storage) == c, "CanonicalInto agrees");
  Check(c.size() <= in.size() + 1, "reading never lengthens a path but by its first slash");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t nl = in.find('\n');
  const std::string_view rule = in.substr(0, nl);
  const std::string_view path = nl == std::string_view::npos ? "/" : in.substr(nl + 1);

  const std::string c = router::CanonicalPath(path);
  CheckCanonical(path, c);
  const std::string r = router::CanonicalPath(rule);
  CheckCanonical(rule, r);

  // Before hooks and rate limits: one rule, as `paths` and as `skip`.
  const router::Path request(path);
  const bool covered = router::PathRule({std::string(rule)}, {}).Applies(request);
  Check(router::PathRule({}, {std::string(rule)}).Applies(request) != covered,
        "skip is the complement");
  Check(covered == (r == "/" || c == r || (c.starts_with(r) && c[r.size()] == '/')),
        "the rule covers the prefix on a part boundary");

  // Static mounts: a file is named only below a covered prefix, by the very text the router
  // captures, and only when that text reads as the same file path to the file system.
  const std::optional<std::string_view> file = road::MountedFile(r, c);
  if (file) Check(covered && c != r, "a served file lies under the rule");

  // Routes on the rule's prefix: the prefix itself, and a wild route below it.
  bool literal = true;
  for (const std::string_view part : router::SplitPath(r)) {
    if (!part.empty() && (part.front() == ':' || part.front() == '*')) literal = false;
  }
  if (!literal) return 0;
  router::Table<std::string> routes;
  const std::string wild = r == "/" ? "/*rest" : r + "/*rest";
  Check(routes.Add(r, "exact").ok(), "the prefix compiles");
  Check(routes.Add(wild, "wild").ok(), "the wild route compiles");
  const auto match = routes.Match(request);
  Check(match.has_value() == covered, "a route answers exactly where the rule covers");
  if (!match) {
    Check(!file, "no file where no route");
    return 0;
  }
  const bool exact = *match->handler == "exact";
  Check(exact == (c == r), "the prefix route answers the prefix alone");
  if (exact) return 0;
  const std::string& rest = match->params.at("rest");
  if (file) {
    Check(*file == rest, "the file is the route's rest");
    // The file system must read the file's path as the router reads the route's rest: no part
    // it would skip or climb for.
    Check(tavik::base::JoinPath({"/d", rest}) == "/d/" + rest,
          "the file system reads the file path part for part");
  } else {
    Check(false, "every path below a mount's prefix names a file under it");
  }
  return 0;
}

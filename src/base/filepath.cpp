/*
 * Works on paths as text, asking the system only for the working directory and the home directory.
 * CleanPath is the common core: it splits at slashes, resolves dots on a stack of elements and
 * joins what is left. JoinPath, DirName, AbsPath and RelPath pass through it, so links are not
 * followed and the named files need not exist.
 */
#include "base/filepath.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/format.h"

namespace tavik::base {

namespace {

// The parts are views into path, so the caller's text must outlive them. Empty parts are dropped,
// which is what collapses doubled and trailing slashes.
std::vector<std::string_view> Split(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) parts.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> out;
  size_t leading_dotdots = 0;  // ".." elements that cannot be undone in a relative path
  for (std::string_view part : Split(path)) {
    if (part == ".") continue;
    if (part == "..") {
      // Only a real name can be undone: "a/../.." pops a, then keeps "..", while "/../a" drops the
      // "..", since the root has no parent.
      if (out.size() > leading_dotdots) {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(part);
        ++leading_dotdots;
      }
      continue;
    }
    out.push_back(part);
  }
  std::string s = rooted ? "/" : "";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) s += '/';
    s += out[i];
  }
  if (s.empty()) return std::string(".");
  return s;
}

bool IsAbsPath(std::string_view path) { return !path.empty() && path[0] == '/'; }

Result<std::string> AbsPath(std::string_view path) {
  if (IsAbsPath(path)) return CleanPath(path);
  std::string cwd(4096, '\0');
  // ERANGE means the buffer was too small, so it doubles and tries again; other errors end the
  // attempt.
  while (getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return Errorf("getwd: %s", std::strerror(errno));
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(std::strlen(cwd.c_str()));
  return JoinPath({cwd, path});
}

std::string JoinPath(std::initializer_list<std::string_view> elems) {
  std::string s;
  bool any = false;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (any) s += '/';
    s += e;
    any = true;
  }
  // CleanPath would turn an empty join into ".", so that case is answered separately.
  return any ? CleanPath(s) : std::string();
}

std::string DirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // Keeping the slash lets "/x" give "/" instead of ".".
  return CleanPath(path.substr(0, slash + 1));
}

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

Result<std::string> RelPath(std::string_view base, std::string_view target) {
  const std::string b = CleanPath(base);
  const std::string t = CleanPath(target);
  if (b == t) return std::string(".");
  if (IsAbsPath(b) != IsAbsPath(t)) {
    return Errorf("Rel: can't make %s relative to %s", target, base);
  }
  // A "." counts as no elements; otherwise base "." and target "a" would give "../a".
  std::vector<std::string_view> bp = Split(b == "." ? "" : std::string_view(b));
  std::vector<std::string_view> tp = Split(t == "." ? "" : std::string_view(t));
  size_t common = 0;
  while (common < bp.size() && common < tp.size() && bp[common] == tp[common]) ++common;
  for (size_t i = common; i < bp.size(); ++i) {
    // A ".." left in base stands for a directory whose name is unknown, so no way back down can be
    // written.
    if (bp[i] == "..") return Errorf("Rel: can't make %s relative to %s", target, base);
  }
  std::string rel;
  for (size_t i = common; i < bp.size(); ++i) rel += rel.empty() ? ".." : "/..";
  for (size_t i = common; i < tp.size(); ++i) {
    if (!rel.empty()) rel += '/';
    rel += tp[i];
  }
  return rel;
}

Result<std::string> UserHomeDir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::string(home);
  }
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    // pw_dir points into buf, so it is copied out before buf goes away.
    return std::string(found->pw_dir);
  }
  return Error("$HOME is not defined");
}

}  // namespace tavik::base

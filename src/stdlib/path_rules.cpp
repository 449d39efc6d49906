/*
 * Applies the lexical path rules to plain text without touching the disk. Relative paths are
 * completed from the Context's working directory, and ArgPath is the gate through which script
 * arguments become path texts.
 */
#include "stdlib/path_rules.h"

#include "base/filepath.h"
#include "stdlib/args.h"

namespace tavik::stdlib {

std::string JoinPaths(std::span<const std::string_view> elems) {
  std::string s;
  bool any = false;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    // The slash goes only between kept elements, so "" and "a" give "a" and not the absolute "/a".
    if (any) s += '/';
    s += e;
    any = true;
  }
  return any ? base::CleanPath(s) : std::string();
}

std::string_view PathExt(std::string_view path) {
  // i stays one past the byte examined, so the unsigned count can reach 0 without wrapping.
  // Stopping at '/' makes "a.d/file" yield "".
  for (size_t i = path.size(); i > 0 && path[i - 1] != '/'; --i) {
    if (path[i - 1] == '.') return path.substr(i - 1);
  }
  return {};
}

std::string ResolvePath(const runtime::Context& ctx, std::string_view p) {
  if (base::IsAbsPath(p)) return base::CleanPath(p);
  std::string joined = base::JoinPath({ctx.Cwd(), p});
  return joined.empty() ? std::string(".") : joined;
}

std::string JoinToCwd(const runtime::Context& ctx, std::string_view p) {
  if (base::IsAbsPath(p)) return std::string(p);
  return base::JoinPath({ctx.Cwd(), p});
}

base::Error NulPathError(const runtime::Context& ctx, std::string_view name) {
  return ctx.Errorf("%s: dosya yolu NUL karakteri iceremez", name);
}

base::Result<std::string_view> ArgPath(const runtime::Context& ctx, std::string_view name,
                                       runtime::Args args, size_t i) {
  auto text = ArgText(ctx, name, args, i);
  if (!text) return text.error();
  if (text->find('\0') != std::string_view::npos) return NulPathError(ctx, name);
  return *text;
}

}  // namespace tavik::stdlib

#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tavik::base {

// Lexical path helpers for '/'-separated paths; results are cleaned the way the program prints
// paths (no "." or ".." elements, no doubled or trailing slashes).

// Shortest equivalent path by purely lexical processing; "" becomes ".".
std::string CleanPath(std::string_view path);
bool IsAbsPath(std::string_view path);
// The cleaned path joined onto the working directory when relative; no system call when absolute.
Result<std::string> AbsPath(std::string_view path);
// Joins the non-empty elements with '/' and cleans the result ("" when all are empty).
std::string JoinPath(std::initializer_list<std::string_view> elems);
// All but the last element, cleaned ("." when there is no slash).
std::string DirName(std::string_view path);
// The last element ("." for "", "/" for a path of slashes only).
std::string BaseName(std::string_view path);
// `target` relative to `base`, lexically; fails when one is absolute and the other is not or
// when `base` climbs out through ".." elements that cannot be undone.
Result<std::string> RelPath(std::string_view base, std::string_view target);
// $HOME, else the password database's entry for the current user.
Result<std::string> UserHomeDir();

}  // namespace tavik::base

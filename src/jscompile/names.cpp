/*
 * Decides how a source name is spelled in the emitted script. JsName renames whatever would clash
 * with a JavaScript word or a name already in use, while IsBrowserName tells callers which names
 * may pass through unchanged to reach the browser's objects.
 */
#include "jscompile/names.h"

#include <algorithm>
#include <array>

namespace tavik::jscompile {
namespace {

// JavaScript's words, then the names that the wrapper or the page already uses.
constexpr std::array<std::string_view, 57> kReserved = {
    "await",    "break",   "case",       "catch",     "class",    "const",    "continue",
    "debugger", "default", "delete",     "do",        "else",     "enum",     "export",
    "extends",  "false",   "finally",    "for",       "function", "if",       "implements",
    "import",   "in",      "instanceof", "interface", "let",      "new",      "null",
    "package",  "private", "protected",  "public",    "return",   "static",   "super",
    "switch",   "this",    "throw",      "true",      "try",      "typeof",   "var",
    "void",     "while",   "with",       "yield",     "window",   "document", "console",
    "__tavik",  "doc",     "out",        "raw",       "json",     "http",     "clipboard",
    "canvas"};

// Each entry is also in kReserved, so a caller must test IsBrowserName before JsName, or out would
// become out_. The name document is only in kReserved and is therefore renamed.
constexpr std::array<std::string_view, 10> kBrowserNames = {
    "out", "raw", "json", "http", "clipboard", "canvas", "doc", "__tavik", "window", "console"};

}  // namespace

// Matches whole names, case-sensitively: delete gives delete_, Delete stays as it is.
std::string JsName(std::string_view name) {
  std::string out(name);
  if (std::find(kReserved.begin(), kReserved.end(), name) != kReserved.end()) out.push_back('_');
  return out;
}

bool IsBrowserName(std::string_view name) {
  return std::find(kBrowserNames.begin(), kBrowserNames.end(), name) != kBrowserNames.end();
}

}  // namespace tavik::jscompile

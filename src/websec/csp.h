#pragma once

#include <string>
#include <string_view>

namespace tavik::websec {

// The source expression that admits an inline script element with exactly `content` between
// its tags: "'sha256-<base64>'".
std::string ScriptHashSource(std::string_view content);

// `policy` (a Content-Security-Policy value) with `source` added to what admits scripts, so
// that the page's own script element runs under it: appended to `script-src-elem` and
// `script-src` where they exist, or, when only `default-src` restricts scripts, as a new
// `script-src` of default-src's sources and `source`. A policy that leaves scripts free, allows
// every inline script ('unsafe-inline') or allows none ('none') is returned unchanged.
std::string AdmitScript(std::string_view policy, std::string_view source);

}  // namespace tavik::websec

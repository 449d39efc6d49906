/*
 * Edits a Content-Security-Policy so that one more script source is admitted. AdmitScript parses
 * the policy into directives, looks for one that restricts scripts, and writes the list back with
 * the source added; ScriptHashSource makes such a source from a script's text. A policy left alone
 * comes back byte for byte, while an edited one is rewritten with lower-case names and "; "
 * between directives.
 */
#include "websec/csp.h"

#include <vector>

#include "base/utf8.h"
#include "crypto/digest.h"
#include "stdlib/binary.h"

namespace tavik::websec {

namespace {

struct Directive {
  std::string name;     // lower case
  std::string sources;  // as written, trimmed
};

std::vector<Directive> Parse(std::string_view policy) {
  std::vector<Directive> out;
  size_t at = 0;
  while (at <= policy.size()) {
    size_t end = policy.find(';', at);
    if (end == std::string_view::npos) end = policy.size();
    const std::string_view part = base::TrimSpace(policy.substr(at, end - at));
    // After the last part this passes the size and ends the loop. For "a;" the pass at 2 sees an
    // empty part and skips it.
    at = end + 1;
    if (part.empty()) continue;
    const size_t blank = part.find_first_of(" \t");
    Directive d;
    d.name = base::ToLower(part.substr(0, blank));
    if (blank != std::string_view::npos)
      d.sources = std::string(base::TrimSpace(part.substr(blank)));
    out.push_back(std::move(d));
  }
  return out;
}

bool HasSource(std::string_view sources, std::string_view source) {
  size_t at = 0;
  while (at < sources.size()) {
    size_t end = sources.find_first_of(" \t", at);
    if (end == std::string_view::npos) end = sources.size();
    if (base::EqualFold(sources.substr(at, end - at), source)) return true;
    at = end + 1;
  }
  return false;
}

// Whether adding a source to `sources` would change what the app meant: every inline script
// is already allowed (a hash would take that away), or no script at all is.
bool LeaveAlone(std::string_view sources) {
  // A directive with no sources admits nothing, just as 'none' does.
  return HasSource(sources, "'unsafe-inline'") || HasSource(sources, "'none'") || sources.empty();
}

}  // namespace

std::string ScriptHashSource(std::string_view content) {
  const std::string hex = crypto::Sha256Hex(content);
  std::string raw;
  raw.reserve(hex.size() / 2);
  // Two hex digits make one byte, "6e" giving 0x6e, since the source holds the Base64 of the raw
  // digest, not of its hex text.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    raw.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return "'sha256-" + stdlib::Base64(raw) + "'";
}

std::string AdmitScript(std::string_view policy, std::string_view source) {
  std::vector<Directive> directives = Parse(policy);
  bool script_rule = false;
  const Directive* fallback = nullptr;
  for (Directive& d : directives) {
    if (d.name == "script-src" || d.name == "script-src-elem") {
      script_rule = true;
      if (LeaveAlone(d.sources)) return std::string(policy);
    } else if (d.name == "default-src") {
      fallback = &d;
    }
  }
  if (!script_rule) {
    if (fallback == nullptr || LeaveAlone(fallback->sources)) return std::string(policy);
    // Browsers stop reading default-src for scripts once script-src exists, so its sources must be
    // repeated. They are copied before push_back can move the vector's storage; fallback must not
    // be read afterwards.
    directives.push_back(Directive{"script-src", fallback->sources});
  }
  std::string out;
  for (const Directive& d : directives) {
    if (!out.empty()) out += "; ";
    out += d.name;
    if (!d.sources.empty()) out += " " + d.sources;
    if ((d.name == "script-src" || d.name == "script-src-elem") && !HasSource(d.sources, source)) {
      out += " ";
      out += source;
    }
  }
  return out;
}

}  // namespace tavik::websec

#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace kovra::catalog {

// The compiled form of a check's pattern, shared process-wide: each pattern is compiled once and
// matches in linear time whatever it holds. On a bad pattern: nullptr and the engine's reason.
std::shared_ptr<const re2::RE2> CompiledRegex(std::string_view pattern, std::string* error);

// True when the pattern matches somewhere in `text` (an unanchored search).
bool RegexFinds(const re2::RE2& re, std::string_view text);

}  // namespace kovra::catalog

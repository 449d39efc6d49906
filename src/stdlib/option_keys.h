#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tavik::stdlib {

// Levenshtein distance in bytes (a transposition costs 2).
int EditDistance(std::string_view a, std::string_view b);

// The accepted key nearest to `key` within len(key)/3+1 edits; ties go to the one listed first.
std::optional<std::string_view> ClosestKey(std::string_view key,
                                           std::span<const std::string_view> accepted);

// The explanation given for option keys that no option object accepts, or nullopt.
std::optional<std::string_view> RefusedKeyExplanation(std::string_view key);

// The message for the first of `keys` (in order) that `accepted` lacks, prefixed with the
// function's script name; nullopt when every key is accepted.
std::optional<std::string> OptionKeysFault(std::string_view name,
                                           std::span<const std::string_view> keys,
                                           std::span<const std::string_view> accepted);

}  // namespace tavik::stdlib

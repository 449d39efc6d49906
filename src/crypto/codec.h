#pragma once

#include <optional>
#include <string>
#include <string_view>

// Text forms of bytes: base64 in both alphabets and lower-case hexadecimal.
namespace tavik::crypto {

// Which 64 letters stand for the six-bit groups.
enum class Base64Alphabet { kStandard, kURLSafe };

// Base64 of `bytes`; `pad` appends "=" up to a multiple of four characters.
std::string EncodeBase64(std::string_view bytes, Base64Alphabet alphabet, bool pad);

// The bytes of a base64 text, or nothing when it is not one. With `padded` the text must be a
// multiple of four characters with its "=" at the end only; without, it must hold no "=".
std::optional<std::string> DecodeBase64(std::string_view text, Base64Alphabet alphabet,
                                        bool padded);

// Two lower-case hexadecimal digits per byte, high half first.
std::string LowerHex(std::string_view bytes);

}  // namespace tavik::crypto

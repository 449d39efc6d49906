#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "runtime/context.h"
#include "runtime/value.h"

// Bytes that need not be text, as scripts hold them, and the one routine that writes bytes to a
// file for scripts.
namespace tavik::stdlib {

// A `binary` value over `bytes`: field `length`, methods to_base64, to_text, save and __bytes.
// No method changes the bytes.
runtime::Value NewBinaryValue(std::string bytes);

// The bytes of a `binary` value; empty for any other value (the caller words the refusal).
std::optional<std::string> BytesOf(const runtime::Value& value);

// Writes `bytes` to `path` (relative paths against the script working directory): parent
// directories 0755 first, then the whole file (0644) through a temporary file and a rename.
// Failures are script errors at the call: "dizin olusturulamadi: %v", "dosya yazilamadi: %v".
base::Status WriteUpload(const runtime::Context& ctx, std::string_view path,
                         std::string_view bytes);

// One read of an input: how many bytes landed in the buffer and, when the input ended or
// failed, the error (the end of input is EndOfInput()).
struct ReadStep {
  size_t n = 0;
  base::Error err;
};
using ReadFn = std::function<ReadStep(std::span<char> into)>;

// The error a reader reports at the end of its input.
base::Error EndOfInput();
bool IsEndOfInput(const base::Error& err);

// Reads until `buffer` is full. An error (the end of input included) that comes with the last
// bytes of a full buffer is no error; otherwise the bytes read so far come with it.
ReadStep ReadFull(const ReadFn& read, std::span<char> buffer);

// Standard base64 with padding.
std::string Base64(std::string_view bytes);

}  // namespace tavik::stdlib

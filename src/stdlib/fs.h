#pragma once

#include <functional>
#include <string>

#include "base/result.h"
#include "runtime/context.h"
#include "runtime/module.h"
#include "runtime/value.h"

namespace tavik::stdlib {

// Turns the bytes of a binary value into an image value; supplied by the image package.
using ImageMaker =
    std::function<base::Result<runtime::Value>(const runtime::Context& ctx, std::string bytes)>;

// The ready module `fs`: read, read_bytes, write, append, exists, remove, mkdir, list, chmod
// and image. Without an image maker, `fs.image` reports that images are not available; the
// image package registers the module again with its maker.
runtime::Ref<runtime::Module> FSModule(ImageMaker image = {});

// The permission a script writes with octal digits in a decimal number (755 is 0755); empty
// when a digit is 8 or 9. `perm` must not be negative.
std::optional<uint32_t> OctalDigits(int64_t perm);

}  // namespace tavik::stdlib

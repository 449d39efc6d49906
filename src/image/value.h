#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "image/codec.h"
#include "runtime/context.h"
#include "runtime/value.h"
#include "stdlib/registry.h"

// Image values as scripts see them: fields width, height, format and the methods resize,
// to_jpeg, to_png, to_webp and save.
namespace tavik::image {

// Decodes `bytes`; failure: "goruntu cozulemedi: %v (desteklenen: jpeg, png, gif)".
base::Result<runtime::Value> NewImageValue(const runtime::Context& ctx, std::string bytes);

// The script value over a decoded picture; `format` is the name it keeps through resizes.
runtime::Value ImageInstance(Raster raster, Format format);

// The text after the last "." of the whole path; empty when there is none or it ends the path.
std::string_view ExtensionOf(std::string_view path);

// Registers the `fs` module again, now able to make image values.
void Register(stdlib::Registry& r);

}  // namespace tavik::image

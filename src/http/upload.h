#pragma once

#include <string>
#include <string_view>

#include "http/form.h"
#include "runtime/value.h"

// Files a multipart form carried, as `uploaded_file` values. UploadedFiles (request.h) collects
// them for the request value.
namespace tavik::http {

// One `uploaded_file`: name, size, extension, mime_type, content, safe_name, uuid, image and
// the method save.
runtime::Value UploadedFileValue(const FilePart& part);

// The last element of a sent file name: "/" and "\" both separate, a leading drive ("C:") is
// dropped; ".", ".." and an empty or separator-only name become "dosya".
std::string ReduceFileName(std::string_view sent);

// A name safe on any disk: no control characters, the characters file systems or shells treat
// specially turned into "-", no dots or dashes at either end; "dosya" when nothing is left.
std::string SafeFileName(std::string_view name);

// The media type of the content by sniffing, else the part's own, normalised.
std::string DetectMIME(const FilePart& part);

// `image` of an upload: {type, width, height} from the picture's header, or null.
runtime::Value ImageInfo(std::string_view bytes);

}  // namespace tavik::http

// Uploaded bytes are the client's: sniffing them and reading a picture header must never crash,
// and a header read must name one of the three picture types.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/sniff.h"
#include "http/upload.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace w = tavik::http;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (w::SniffContentType(in).empty()) std::abort();
  if (auto h = w::ReadPictureHeader(in)) {
    if (h->type != "jpeg" && h->type != "png" && h->type != "gif") std::abort();
  }
  if (w::SafeFileName(in).empty() || w::ReduceFileName(in).empty()) std::abort();
  return 0;
}

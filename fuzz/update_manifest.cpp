// The release server's answers over arbitrary bytes: a manifest or an error body never crashes
// the decoder, and what the updater would print of a server's text is valid UTF-8 without
// control characters.
#include "cli/update_manifest.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/utf8.h"

namespace {

void CheckPrintable(std::string_view text) {
  const std::string p = tavik::cli::Printable(text);
  if (tavik::base::ToValidUTF8(p) != p) std::abort();
  for (size_t i = 0; i < p.size();) {
    const tavik::base::DecodedRune d = tavik::base::DecodeRune(p, i);
    if (tavik::base::IsControl(d.rune)) std::abort();
    i += static_cast<size_t>(d.size);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavik::cli;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  if (auto m = DecodeManifest(body); m.ok()) {
    CheckPrintable(m->version);
    for (const ReleaseFile& f : m->artifacts) {
      CheckPrintable(f.name);
      CheckPrintable(f.url);
    }
  }
  if (auto e = DecodeApiError(body); e.ok()) {
    CheckPrintable(e->message);
    CheckPrintable(e->code);
  }
  CheckPrintable(body);
  (void)ManifestAddress(body, body, body, body, body);
  return 0;
}

// Reads arbitrary bytes as the server's text output of every built-in type.
#include "connect/pg_text.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks the type, the rest is the text.
  static constexpr uint32_t kTypes[] = {16,   17,   20,   21,   23,   25,   114,  650,  700,
                                        701,  869,  1000, 1001, 1007, 1009, 1082, 1114, 1184,
                                        1185, 1231, 1700, 2950, 2951, 3802, 3807, 199};
  const uint32_t type = kTypes[data[0] % std::size(kTypes)];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto cell = tavik::connect::DecodePgText(type, text);
  if (cell) (void)tavik::connect::ScriptValue(std::move(*cell));
  return 0;
}

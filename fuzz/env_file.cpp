// Parses arbitrary bytes as an environment file and checks the result: no empty name, no name
// with blanks at its ends or a line break inside, and no error without a line number.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "stdlib/env_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = tavik::stdlib::ParseEnv(text);
  if (!parsed) {
    if (!parsed.error().Message().starts_with("satir ")) std::abort();
    return 0;
  }
  for (const auto& [name, value] : *parsed) {
    if (name.empty() || name.find('\n') != std::string::npos) std::abort();
    if (name.front() == ' ' || name.back() == ' ') std::abort();
  }
  return 0;
}

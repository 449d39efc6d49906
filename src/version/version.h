#pragma once

#include <string>
#include <string_view>

namespace tavik::version {

inline constexpr std::string_view kVersion = "0.2.0";
inline constexpr std::string_view kPhase = "Faz 1";
inline constexpr std::string_view kOS = "linux";
inline constexpr std::string_view kArch = "amd64";

// Values of the build, stamped when the program is compiled.
std::string_view Commit();
std::string_view BuildTime();
// Name and version of the compiler that built the program, as "g++ 12.2.0".
std::string Toolchain();

// "tavik 0.2.0"
std::string ShortLine();

}  // namespace tavik::version

#pragma once

#include <string>
#include <string_view>

namespace tavik::version {

inline constexpr std::string_view kVersion = "0.2.0";
inline constexpr std::string_view kPhase = "Faz 1";
// The platform the program was compiled for; the updater picks its download by these.
#if defined(__linux__)
inline constexpr std::string_view kOS = "linux";
#elif defined(__APPLE__)
inline constexpr std::string_view kOS = "darwin";
#elif defined(_WIN32)
inline constexpr std::string_view kOS = "windows";
#else
#error "unsupported operating system"
#endif
#if defined(__x86_64__) || defined(_M_X64)
inline constexpr std::string_view kArch = "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
inline constexpr std::string_view kArch = "arm64";
#elif defined(__i386__) || defined(_M_IX86)
inline constexpr std::string_view kArch = "386";
#else
#error "unsupported architecture"
#endif

// Values of the build, stamped when the program is compiled.
std::string_view Commit();
std::string_view BuildTime();
// Name and version of the compiler that built the program, as "g++ 12.2.0".
std::string Toolchain();

// "tavik 0.2.0"
std::string ShortLine();

}  // namespace tavik::version

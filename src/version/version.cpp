/*
 * Supplies the commit, build time and compiler as text, with a fallback word where the build
 * defines no macro.
 */
#include "version/version.h"

#include "base/format.h"

#ifndef TAVIK_COMMIT
#define TAVIK_COMMIT "bilinmiyor"
#endif
#ifndef TAVIK_BUILD_TIME
#define TAVIK_BUILD_TIME "bilinmiyor"
#endif

namespace tavik::version {

std::string_view Commit() { return TAVIK_COMMIT; }
std::string_view BuildTime() { return TAVIK_BUILD_TIME; }

std::string Toolchain() {
#if defined(__clang__)
  // Clang defines __GNUC__ as well, so it has to be tested first or it would report itself as g++.
  return base::Sprintf("clang++ %d.%d.%d", __clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
  return base::Sprintf("g++ %d.%d.%d", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#else
  return "c++";
#endif
}

std::string ShortLine() { return base::Sprintf("tavik %s", kVersion); }

}  // namespace tavik::version

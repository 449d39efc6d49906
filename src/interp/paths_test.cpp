// ParentDir and CleanAbsolute against std::filesystem, which they stand in for on the paths of
// includes and runs, over random paths.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "interp/interp_internal.h"

namespace tavik::interp {
namespace {

TEST(Paths, AgreeWithTheFilesystemLibraryOverRandomPaths) {
  // TAVIK_SEED=<n> repeats a run; the seed of every run is printed.
  const char* given = std::getenv("TAVIK_SEED");
  const unsigned seed = given ? static_cast<unsigned>(std::stoul(given)) : std::random_device()();
  std::printf("Paths seed %u\n", seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const char* pieces[] = {"/", "a", "bc", ".", "..", "main.tavik", "//", ".x", "x.", "..."};
  for (int i = 0; i < 20000; ++i) {
    std::string path;
    const int n = static_cast<int>(rng() % 7);
    for (int k = 0; k < n; ++k) path += pieces[rng() % std::size(pieces)];
    const std::filesystem::path fs_path(path);
    EXPECT_EQ(ParentDir(path), fs_path.parent_path().string()) << path;
    if (CleanAbsolute(path)) {
      EXPECT_EQ(std::filesystem::absolute(fs_path).lexically_normal().string(), path) << path;
    }
  }
  EXPECT_TRUE(CleanAbsolute("/app/main.tavik"));
  EXPECT_TRUE(CleanAbsolute("/"));
  for (const char* unclean : {"", "a/b", "/a/", "/a//b", "/a/./b", "/a/../b", "/a/.", "/.."}) {
    EXPECT_FALSE(CleanAbsolute(unclean)) << unclean;
  }
}

}  // namespace
}  // namespace tavik::interp

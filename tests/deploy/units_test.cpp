// The guide's systemd units as systemd reads them: no unknown key, no bad value, every
// program they start present (the guide's paths moved to the built program and the script).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "connect/test_servers.h"
#include "deploy_files.h"
#include "tests/docs/process.h"

namespace tavik::deploy {
namespace {

namespace fs = std::filesystem;

// Copies the four unit files into a temporary directory, rewrites the installed paths to paths in
// the build and source trees, and runs systemd-analyze verify on the copies. The test passes when
// the tool exits with 0 and prints nothing, and it is skipped where the tool is not installed.
TEST(DeployUnits, SystemdFindsNothingToSay) {
  const std::string analyze = connect::testing::FindProgram({"/usr/bin/systemd-analyze"});
  if (analyze.empty()) GTEST_SKIP() << "systemd-analyze is not installed (package systemd)";
  char tmpl[] = "/tmp/tavik-units-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  const fs::path from = fs::path(TAVIK_SOURCE_DIR) / "deploy/systemd";
  for (const char* name :
       {"tavik@.service", "tavik-backup@.service", "tavik-backup@.timer", "kovra.service"}) {
    std::ifstream in(from / name);
    std::stringstream text;
    text << in.rdbuf();
    std::string unit = text.str();
    ReplaceAll(unit, "/usr/local/bin/tavik", TAVIK_EXE);
    ReplaceAll(unit, "/usr/local/bin/kovra", std::string(TAVIK_BINARY_DIR) + "/bin/kovra");
    ReplaceAll(unit, "/usr/local/lib/tavik/kovra-backup.sh",
               (fs::path(TAVIK_SOURCE_DIR) / "deploy/kovra-backup.sh").string());
    std::ofstream(dir / name) << unit;
  }
  const docs::Finished f = docs::RunProgram(
      {analyze, "verify", "--man=no", (dir / "tavik@8081.service").string(),
       (dir / "tavik-backup@8081.service").string(), (dir / "tavik-backup@8081.timer").string(),
       (dir / "kovra.service").string()},
      dir.string(), {{"PATH", "/usr/bin:/bin"}, {"SYSTEMD_LOG_COLOR", "0"}},
      std::chrono::seconds(60), true);
  EXPECT_EQ(f.status, 0) << f.out;
  EXPECT_EQ(f.out, "") << "systemd-analyze verify has remarks";
  // With an error code, a failed cleanup does not throw and so does not fail the test.
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace tavik::deploy

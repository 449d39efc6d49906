// The session module and security.csrf run as scripts against a real redis-server, outside a
// request (testdata/web/session: name.tavik beside name.out; the global `redis_port`).

#include "websec/session.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "interp/script_runner.h"
#include "redisclient/test_server.h"
#include "road/register.h"
#include "stdlib/registry.h"

namespace tavik::websec {
namespace {

namespace fs = std::filesystem;

// Rooted in the source tree by a build-time definition, so the tests do not depend on the
// directory they are run from.
const fs::path kScripts = fs::path(TAVIK_SOURCE_DIR) / "testdata" / "web" / "session";

class SessionScriptTest : public ::testing::TestWithParam<std::string> {};

// Each case starts its own redis-server and registry, so no script sees keys or globals left by
// another. The script learns the server's port through a global. Without an installed server the
// case is skipped, not failed.
TEST_P(SessionScriptTest, PrintsTheExpectedOutput) {
  auto redis = redisclient::testing::RedisTestServer::Start();
  if (!redis) GTEST_SKIP() << "redis-server is not installed (Debian package redis-server)";
  std::unique_ptr<stdlib::Registry> registry = stdlib::Default();
  road::Register(*registry);
  RegisterSessions(*registry);
  registry->RegisterGlobal("redis_port", runtime::NewInt(redis->port()));
  const fs::path script = kScripts / (GetParam() + ".tavik");
  interp::testing::ExpectScriptOutput(
      interp::testing::RunScriptFile(script, registry.get(), kScripts),
      kScripts / (GetParam() + ".out"));
}

// One case for each script name found: a new .tavik file beside its .out needs no change here. The
// name becomes the test's name, so it must hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Scripts, SessionScriptTest,
                         ::testing::ValuesIn(interp::testing::ScriptNames(kScripts, false)),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace tavik::websec

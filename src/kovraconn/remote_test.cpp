/*
 * Checks remote connections against a test server running in this process. The first test drives
 * RemoteConn directly and counts logins and exec calls; the other two write a script to a
 * temporary directory, run it and compare its whole output. The connection cache is shared by the
 * process, so each test empties it with CloseKovra, and the cache sizes expected here rely on
 * that.
 */
#include "kovraconn/remote.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "interp/script_runner.h"
#include "kovra/client/testserver_test.h"
#include "kovra/client/wire.h"
#include "kovraconn/kovra.h"
#include "stdlib/registry.h"

namespace tavik::kovraconn {
namespace {

namespace fs = std::filesystem;
using kovra::client::testing::Pki;
using kovra::client::testing::TestServer;

// Only the password varies between calls for one server, so equal passwords give the same cache
// key and a different password gives a new one.
RemoteRequest Request(const TestServer& server, std::string password) {
  const Pki& pki = Pki::Get();
  RemoteRequest r;
  r.cfg = {server.Addr(), pki.Path("ca.crt"), pki.Path("client.crt"), pki.Path("client.key"),
           "localhost"};
  r.database = "shop";
  r.user = "ayse";
  r.password = std::move(password);
  return r;
}

TEST(KovraRemote, OneReloginAndOneRetryAfterUnauthenticated) {
  TestServer server;
  auto conn = OpenRemote(Request(server, "gizli"));
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  auto again = OpenRemote(Request(server, "gizli"));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(conn->get(), again->get());
  EXPECT_EQ(CachedRemotes(), 1u);
  EXPECT_EQ((*conn)->Logins(), 1);

  // The server forgets the token behind the client's back.
  auto session = (*conn)->SessionFor(false);
  // This is a copy of the connection's session. Logging it out ends the token on the server, while
  // the connection's own copy still looks unexpired, so the next Exec uses it and is refused.
  ASSERT_TRUE(session.ok());
  kovra::client::Context ctx;
  ctx.Deadline = kovra::client::Clock::now() + std::chrono::seconds(10);
  ASSERT_TRUE(session->Logout(ctx).ok());

  const int before = server.service.execCalls;
  auto out = (*conn)->Exec({}, "fold", {}, kovra::Answers::kRows);
  EXPECT_FALSE(out.error) << out.error.Message();
  // The refused call and its retry make two; the login between them takes the login count from 1
  // to 2.
  EXPECT_EQ(server.service.execCalls - before, 2);
  EXPECT_EQ((*conn)->Logins(), 2);

  // The password is part of the cache key, so this request cannot reuse the open connection and
  // has to log in. The failure leaves no entry in the cache.
  auto wrong = OpenRemote(Request(server, "yanlis"));
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().Message(), "kovra: " + server.Addr() + " oturum acilamadi: login failed");
  EXPECT_EQ(CachedRemotes(), 1u);

  // Copied before CloseKovra so that the old token can be tried afterwards. That last call reuses
  // ctx, whose 10 seconds have been running since it was set above.
  auto kept = (*conn)->SessionFor(false);
  ASSERT_TRUE(kept.ok());
  CloseKovra();
  EXPECT_EQ(CachedRemotes(), 0u);
  // The session was logged out before the connection closed.
  EXPECT_EQ(kovra::client::CodeOf(kept->Exec(ctx, "fold", {}).error),
            grpc::StatusCode::UNAUTHENTICATED);
}

TEST(KovraRemote, ScriptsSeeFieldsAndErrorKinds) {
  TestServer server;
  const Pki& pki = Pki::Get();
  auto registry = stdlib::Default();
  Register(*registry);
  const fs::path dir = fs::temp_directory_path() / ("kovraconn-remote-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path file = dir / "t.tavik";
  // The temporary stream closes at the end of this statement, so the whole script is on disk
  // before it runs.
  std::ofstream(file) << "package t\nuse out, kovra\n"
                      << "$db = kovra.connect({host: '127.0.0.1', port: " << server.port
                      << ", db: 'shop', ca: '" << pki.Path("ca.crt") << "', cert: '"
                      << pki.Path("client.crt") << "', key: '" << pki.Path("client.key")
                      << "', server_name: 'localhost', user: 'ayse', pass: 'gizli'})\n"
                      << R"(out($db.mode, $db.database)
try
    $db.query('missing')
catch ($e)
    out($e.type, $e.message)
end try
$anon = kovra.connect('kovra://127.0.0.1:1/shop')
out($anon.mode, $anon.host, $anon.database)
try
    $anon.query('x')
catch ($e)
    out($e.message)
end try
)";
  // Connecting without a login succeeds and the connection's fields can be read; it is the first
  // query that fails, asking for credentials.
  EXPECT_EQ(interp::testing::RunScriptFile(file, registry.get(), dir),
            "remote shop\nNotFound kovra: schema not found\nremote 127.0.0.1:1 shop\n"
            "kovra: once kimlik verin: $db.credentials({user: 'root', pass: ...})\n");
  CloseKovra();
  fs::remove_all(dir);
}

TEST(KovraRemote, ALoginExpiryNoClockHoldsIsAScriptError) {
  TestServer server;
  const Pki& pki = Pki::Get();
  auto registry = stdlib::Default();
  Register(*registry);
  const fs::path dir = fs::temp_directory_path() / ("kovraconn-huge-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path file = dir / "t.tavik";
  std::ofstream(file) << "package t\nuse out, kovra\ntry\n"
                      << "    $db = kovra.connect({host: '127.0.0.1', port: " << server.port
                      << ", db: 'shop', ca: '" << pki.Path("ca.crt") << "', cert: '"
                      << pki.Path("client.crt") << "', key: '" << pki.Path("client.key")
                      << "', server_name: 'localhost', user: 'ayse', pass: 'gizli'})\n"
                      << R"(    $db.query('fold')
    out('fold ok')
catch ($e)
    out('connect', $e.message)
end try
)";
  // A login whose expiry no clock can hold, then a sound one.
  {
    std::lock_guard lock(server.service.mu);  // the server reads it under its lock
    server.service.expiresUnix = INT64_MAX;
  }
  const std::string first = interp::testing::RunScriptFile(file, registry.get(), dir);
  // Empties the cache so that the second run has to log in again, this time without the forced
  // expiry.
  CloseKovra();
  {
    std::lock_guard lock(server.service.mu);
    server.service.expiresUnix.reset();
  }
  const std::string second = interp::testing::RunScriptFile(file, registry.get(), dir);
  CloseKovra();
  fs::remove_all(dir);
  // The number is INT64_MAX. Such an expiry fails the login instead of wrapping round to some
  // other time, and the script's catch branch prints the message after the word connect.
  const std::string login_fails = "kovra: " + server.Addr() +
                                  " oturum acilamadi: kovra client: protocol error: token expiry "
                                  "9223372036854775807 is out of range";
  EXPECT_EQ(first, "connect " + login_fails + "\n");
  EXPECT_EQ(second, "fold ok\n");
}

}  // namespace
}  // namespace tavik::kovraconn

/*
 * Runs scripts from the RPC client over TLS against a test server backed by a real database in a
 * temporary directory. User and grant are made directly on the database, then the client dials,
 * logs in and executes through the session. Failures are checked twice, by the engine's code and
 * by the gRPC status, since both must reach the caller.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "kovra/catalog/errcode.h"
#include "kovra/client/client.h"
#include "kovra/client/testserver_test.h"
#include "kovra/client/wire.h"
#include "kovra/kovra/db.h"

namespace kovra::client {
namespace {

using testing::Pki;
using testing::TestServer;

// Made afresh for each call, so every call gets its own 20 seconds instead of sharing one
// deadline.
Context Soon() { return Context{Clock::now() + std::chrono::seconds(20), {}}; }

TEST(Embedded, ScriptsRunOnTheServersDatabase) {
  char tmpl[] = "/tmp/kovra-rpc-db-XXXXXX";
  const std::filesystem::path dir = mkdtemp(tmpl);
  auto db = kovra::DB::Open((dir / "db").string());
  ASSERT_TRUE(db.ok()) << db.error().Message();
  (*db)->SetPasswordParams({.Memory = 64, .Time = 1, .Threads = 1});
  ASSERT_TRUE((*db)->CreateUser("ayse", "gizli-parola").ok());
  // The grant names a schema that does not exist yet; it is what lets this user create "orders"
  // below.
  ASSERT_TRUE((*db)->Grant("ayse", "orders", "admin").ok());

  TestServer srv;
  srv.service.db = db->get();
  const Pki& pki = Pki::Get();
  // The fields go by position: address, CA, certificate, key, and the name the server's
  // certificate must carry in place of the address's host.
  auto c = Dial({srv.Addr(), pki.Path("ca.crt"), pki.Path("client.crt"), pki.Path("client.key"),
                 "localhost"});
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(CodeOf(c->Authenticate(Soon(), "shop", "ayse", "wrong").error()),
            grpc::StatusCode::UNAUTHENTICATED);
  auto s = c->Authenticate(Soon(), "shop", "ayse", "gizli-parola");
  ASSERT_TRUE(s.ok()) << s.error().Message();

  auto create = [](const char* name) {
    return std::string("create_schema('") + name +
           "').fields({id: {type: int64, primary_key: true}, note: {type: string, max_length: 64}}).commit()";
  };
  RunOutcome first = s->Exec(Soon(), create("orders"), {});
  ASSERT_FALSE(first.error) << first.error.Message();
  ASSERT_EQ(first.results.size(), 1u);
  EXPECT_FALSE(first.results[0].Message.empty());

  // The same script a second time must fail with no results.
  RunOutcome out = s->Exec(Soon(), create("orders"), {});
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(out.results.empty());
  EXPECT_EQ(errcode::Of(out.error), "schema_exists") << out.error.Message();
  EXPECT_EQ(CodeOf(out.error), grpc::StatusCode::FAILED_PRECONDITION);

  // The user's only grant is on "orders", so touching "users" is refused.
  RunOutcome denied = s->Exec(Soon(), "drop_schema('users').commit()", {});
  ASSERT_TRUE(denied.error);
  EXPECT_EQ(errcode::Of(denied.error), "permission_denied") << denied.error.Message();
  EXPECT_EQ(CodeOf(denied.error), grpc::StatusCode::PERMISSION_DENIED);

  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kovra::client

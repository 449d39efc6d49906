/*
 * Tests which commands may travel on a shared connection, then how SharedClients hands connections
 * out. The second part talks to one real redis-server, started once for the suite and stopped
 * after it; its tests skip when none could be started. They follow a connection from the first
 * dial through sharing, a kill by the server and a close by the client to the dial that replaces
 * it.
 */
#include "redisclient/shared.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "redisclient/describe_testing.h"
#include "redisclient/test_server.h"

namespace tavik::redisclient {
namespace {

using testing::Describe;
using testing::RedisTestServer;

TEST(ShareableTest, OnlyCommandsThatLeaveTheConnectionAsItStands) {
  struct Case {
    std::vector<std::string_view> command;
    bool want;
  };
  const Case cases[] = {
      {{"GET", "k"}, true},
      {{"eval", "return 1", "0"}, true},
      {{"Set", "k", "v"}, true},
      {{"PING"}, true},
      {{"MULTI"}, false},
      {{"WATCH", "k"}, false},
      {{"SELECT", "1"}, false},
      {{"AUTH", "pw"}, false},
      {{"BLPOP", "k", "0"}, false},
      {{"SUBSCRIBE", "c"}, false},
      {{"CLIENT", "ID"}, false},
      {{"MONITOR"}, false},
      {{"XREAD", "BLOCK", "0"}, false},
      {{}, false},
      {{"GETTHEREALLYLONGNAMEOFNOCOMMAND"}, false},
  };
  for (const Case& c : cases) {
    // The message guards the empty command, for which command[0] would read past the end.
    EXPECT_EQ(Shareable(c.command), c.want) << (c.command.empty() ? "" : c.command[0]);
  }
}

class SharedClientsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = RedisTestServer::Start(); }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override {
    if (!server_) GTEST_SKIP() << "redis-server is not installed (scripts/install-deps.sh)";
  }
  static Options Local() {
    Options o;
    o.host = "127.0.0.1";
    o.port = server_->port();
    return o;
  }
  static std::unique_ptr<RedisTestServer> server_;
};

std::unique_ptr<RedisTestServer> SharedClientsTest::server_;

TEST_F(SharedClientsTest, UsersOfOneIdentityShareAndAClosedConnectionIsDialledAnew) {
  // With one connection per key, two Gets in a row must return the same one; with the default of
  // two, taken in turn, they need not.
  SharedClients shared(1);
  Pool keys;
  const Options o = Local();
  Options db1 = Local();
  db1.db = 1;
  auto a = shared.Get(o, keys.KeyOf(o));
  auto b = shared.Get(o, keys.KeyOf(o));
  auto other = shared.Get(db1, keys.KeyOf(db1));
  ASSERT_TRUE(a && b && other);
  EXPECT_EQ(a->get(), b->get());
  EXPECT_NE(a->get(), other->get());
  // A key written through the database 1 connection stays unseen on the other, so the two
  // identities really select different databases.
  ASSERT_EQ(Describe((*other)->Do({"SET", "only-in-1", "x"})), "status:OK");
  EXPECT_EQ(Describe((*a)->Do({"GET", "only-in-1"})), "nil");

  // Closed by the server while idle: never handed out again.
  auto admin = *Client::Dial(o);
  // SKIPME spares the connection that sends the kill, so admin still gets its reply while the
  // shared ones are cut.
  ASSERT_TRUE(admin->Do({"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"}));
  // The close takes a moment to reach this side, so wait up to about a second (100 times 10 ms)
  // until the client sees it.
  for (int i = 0; i < 100 && (*a)->IdleAlive(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto c = shared.Get(o, keys.KeyOf(o));
  ASSERT_TRUE(c);
  // a still owns the old client, so its address cannot have been reused and unequal pointers do
  // mean a new connection.
  EXPECT_NE(c->get(), a->get());
  EXPECT_TRUE((*a)->IsClosed());
  EXPECT_EQ(Describe((*c)->Do({"PING"})), "status:PONG");

  // Closed by a failure: the next user dials.
  (void)(*c)->Close();
  auto d = shared.Get(o, keys.KeyOf(o));
  ASSERT_TRUE(d);
  EXPECT_EQ(Describe((*d)->Do({"PING"})), "status:PONG");

  Options refused = Local();
  refused.port = 1;
  EXPECT_FALSE(shared.Get(refused, keys.KeyOf(refused)));
}

}  // namespace
}  // namespace tavik::redisclient

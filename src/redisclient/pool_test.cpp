/*
 * Exercises the connection pool against a real redis-server that is started once and shared by the
 * whole suite. Each test builds a pool of its own; those that need connections take them through
 * Take or Acquire and hand them back with a moved pointer, since the pool keeps only what nobody
 * else holds. Several tests tell a reused connection from a new one by the server's CLIENT ID, and
 * IdleCount shows what the pool kept.
 */
#include "redisclient/pool.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "redisclient/test_server.h"

namespace tavik::redisclient {
namespace {

using testing::RedisTestServer;

class PoolTest : public ::testing::Test {
 protected:
  // Leaves server_ null when no server could be started, which SetUp turns into a skip. The
  // account alice is created here because the identity test can only dial as a user the server
  // already knows.
  static void SetUpTestSuite() {
    server_ = RedisTestServer::Start();
    if (!server_) return;
    auto admin = *Client::Dial(Local());
    ASSERT_TRUE(admin->Do({"ACL", "SETUSER", "alice", "on", ">alice-pw", "~*", "+@all"}));
  }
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
  // The server's number for the connection, which tells connections apart.
  static int64_t Id(Client& c) {
    // Asking does not cost the connection its place in the pool: CLIENT ID is one of the commands
    // after which it may still be kept.
    base::Result<Reply> r = c.Do({"CLIENT", "ID"});
    EXPECT_TRUE(r) << r.error().Message();
    return r ? r->integer : -1;
  }
  // Derives the key from the same options that are dialled, so the two cannot disagree. A failed
  // Acquire is recorded and gives null, so callers check the pointer before using it.
  static std::shared_ptr<Client> Take(Pool& pool, const Options& o) {
    base::Result<std::shared_ptr<Client>> c = pool.Acquire(o, pool.KeyOf(o));
    EXPECT_TRUE(c) << c.error().Message();
    return c ? *c : nullptr;
  }
  static std::unique_ptr<RedisTestServer> server_;
};

std::unique_ptr<RedisTestServer> PoolTest::server_;

TEST_F(PoolTest, AReleasedConnectionServesTheNextUserOfTheSameIdentity) {
  Pool pool;
  auto first = Take(pool, Local());
  ASSERT_TRUE(first);
  const int64_t id = Id(*first);
  // The move gives up the test's own reference; with a copy left here the pool would see a second
  // holder and not keep the connection.
  pool.Release(pool.KeyOf(Local()), std::move(first));
  EXPECT_EQ(pool.IdleCount(), 1u);
  auto again = Take(pool, Local());
  ASSERT_TRUE(again);
  EXPECT_EQ(Id(*again), id);
  // Acquire takes the connection out of the idle set, so two users cannot be given it at once.
  EXPECT_EQ(pool.IdleCount(), 0u);
}

TEST_F(PoolTest, IdentitiesNeverShareAConnection) {
  // Each options value is asked for after a default connection was released: none may get it,
  // and each must stand where it asked to be.
  struct Case {
    std::string name;
    Options options;
    std::string who;  // ACL WHOAMI
    int64_t db;
  };
  std::vector<Case> cases;
  cases.push_back({"default", Local(), "default", 0});
  Options db1 = Local();
  db1.db = 1;
  cases.push_back({"database 1", db1, "default", 1});
  Options alice = Local();
  alice.username = "alice";
  alice.password = "alice-pw";
  cases.push_back({"alice", alice, "alice", 0});
  Options alice_db1 = alice;
  alice_db1.db = 1;
  cases.push_back({"alice on database 1", alice_db1, "alice", 1});
  // The server cannot see the deadline, so user and database match the default case and only the
  // connection's number shows that the two were kept apart.
  Options deadline = Local();
  deadline.timeout = std::chrono::milliseconds(2500);
  cases.push_back({"another deadline", deadline, "default", 0});

  Pool pool;
  // Each of the five cases is in turn the idle connection while the other four ask, so all 20
  // ordered pairs are tried. Nothing taken in the inner loop goes back to the pool, which leaves
  // it empty for the next round.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = Take(pool, c.options);
    ASSERT_TRUE(conn);
    const int64_t id = Id(*conn);
    pool.Release(pool.KeyOf(c.options), std::move(conn));
    std::vector<std::shared_ptr<Client>> held;  // dropped, not released, at the end
    for (const Case& other : cases) {
      if (other.name == c.name) continue;
      auto o = Take(pool, other.options);
      ASSERT_TRUE(o);
      EXPECT_NE(Id(*o), id) << other.name;
      EXPECT_EQ((*o->Do({"ACL", "WHOAMI"})).str, other.who) << other.name;
      // The spaces on both sides make the match exact: " db=1 " is not found in a line that says
      // db=10.
      const std::string db = " db=" + std::to_string(other.db) + " ";
      EXPECT_NE((*o->Do({"CLIENT", "INFO"})).str.find(db), std::string::npos) << other.name;
      held.push_back(std::move(o));
    }
    // The idle connection must have survived the four foreign requests and still go to its own
    // identity.
    auto back = Take(pool, c.options);
    ASSERT_TRUE(back);
    EXPECT_EQ(Id(*back), id);
  }
}

TEST_F(PoolTest, TheKeyHoldsNoLoginInClear) {
  Pool pool;
  Options o = Local();
  o.username = "alice";
  o.password = "alice-pw";
  const PoolKey key = pool.KeyOf(o);
  EXPECT_EQ(key.id.find("alice"), std::string::npos);
  Options other = o;
  // Both pairs join to "alicealice-pw", so a digest over the plain concatenation would give two
  // different logins one key.
  other.username = "alic";
  other.password = "ealice-pw";  // the same text run together
  EXPECT_NE(pool.KeyOf(other), key);
  EXPECT_NE(Pool().KeyOf(o), key);  // each pool its own digest key
}

TEST_F(PoolTest, OnlyConnectionsInTheirDialledStateAreKept) {
  struct Case {
    std::vector<std::vector<std::string_view>> commands;
    bool kept;
  };
  // What counts is the command, not its effect: SELECT 0 leaves a connection on the database it
  // already had and still rules it out. Transactions and watches are followed to their end, so
  // MULTI with EXEC or DISCARD is kept and an open MULTI is not.
  const Case cases[] = {
      {{{"GET", "k"}}, true},
      {{{"NOSUCHCOMMAND"}}, true},  // a refusal leaves the stream in step
      {{{"CLIENT", "ID"}, {"client", "info"}}, true},
      {{{"MULTI"}, {"SET", "k", "v"}, {"EXEC"}}, true},
      {{{"MULTI"}, {"DISCARD"}}, true},
      {{{"WATCH", "k"}, {"UNWATCH"}}, true},
      {{{"WATCH", "k"}, {"MULTI"}, {"EXEC"}}, true},
      {{{"MULTI"}}, false},
      {{{"multi"}, {"GET", "k"}}, false},
      {{{"WATCH", "k"}}, false},
      {{{"WATCH", "k"}, {"MULTI"}, {"UNWATCH"}}, false},  // only queued
      {{{"EXEC"}, {"WATCH", "k"}}, false},
      {{{"SELECT", "0"}}, false},
      {{{"AUTH", "alice", "alice-pw"}}, false},
      {{{"HELLO", "2"}}, false},
      {{{"CLIENT", "SETNAME", "x"}}, false},
      {{{"CLIENT", "REPLY", "ON"}}, false},
      {{{"READWRITE"}}, false},
      {{{"SUBSCRIBE", "ch"}}, false},
  };
  Pool pool;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.commands.front().front());
    auto conn = Take(pool, Local());
    ASSERT_TRUE(conn);
    // Replies are ignored because some of these commands are meant to be refused; only the state
    // they leave behind is checked.
    for (const auto& cmd : c.commands) (void)conn->Do(cmd);
    EXPECT_EQ(conn->Reusable(), c.kept);
    pool.Release(pool.KeyOf(Local()), std::move(conn));
    EXPECT_EQ(pool.IdleCount(), c.kept ? 1u : 0u);
    auto next = Take(pool, Local());  // empties the pool for the next case
  }
}

TEST_F(PoolTest, AConnectionTheServerClosedWhileIdleIsNotHandedOut) {
  Pool pool;
  auto conn = Take(pool, Local());
  ASSERT_TRUE(conn);
  const int64_t id = Id(*conn);
  pool.Release(pool.KeyOf(Local()), std::move(conn));
  auto admin = *Client::Dial(Local());
  // The kill comes from a connection dialled outside the pool, so the idle one stays where it is.
  // The reply 1 confirms that exactly one client was closed.
  ASSERT_EQ((*admin->Do({"CLIENT", "KILL", "ID", std::to_string(id)})).integer, 1);
  auto fresh = Take(pool, Local());
  ASSERT_TRUE(fresh);
  EXPECT_NE(Id(*fresh), id);
  EXPECT_EQ((*fresh->Do({"PING"})).str, "PONG");
}

TEST_F(PoolTest, LimitsAndSharing) {
  Pool pool(PoolLimits{
      .max_idle_per_key = 2, .max_idle = 3, .idle_timeout = std::chrono::milliseconds(200)});
  const PoolKey key = pool.KeyOf(Local());
  Options db1 = Local();
  db1.db = 1;
  std::vector<std::shared_ptr<Client>> conns;
  // All five are taken before any is released; a release in between would let a later Take reuse a
  // connection, and there would be fewer than five to give back.
  for (int i = 0; i < 3; ++i) conns.push_back(Take(pool, Local()));
  conns.push_back(Take(pool, db1));
  conns.push_back(Take(pool, db1));
  for (int i = 0; i < 3; ++i) pool.Release(key, std::move(conns[i]));
  EXPECT_EQ(pool.IdleCount(), 2u);  // the identity's cap
  pool.Release(pool.KeyOf(db1), std::move(conns[3]));
  // Database 1 has one idle connection and its own cap is 2, so it is the total of 3 that turns
  // this one away.
  pool.Release(pool.KeyOf(db1), std::move(conns[4]));
  EXPECT_EQ(pool.IdleCount(), 3u);  // the pool's cap

  // Held elsewhere as well: never kept, and left working for that holder.
  auto shared = Take(pool, db1);
  auto other_holder = shared;
  pool.Release(pool.KeyOf(db1), std::move(shared));
  EXPECT_EQ(pool.IdleCount(), 2u);
  EXPECT_EQ((*other_holder->Do({"PING"})).str, "PONG");

  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto late = Take(pool, Local());  // both idle ones are past the limit
  // Taking one of two live idle connections would leave 1, so 0 shows that both expired and a new
  // one was dialled.
  EXPECT_EQ(pool.IdleCount(), 0u);
}

TEST_F(PoolTest, ThreadsTakeAndGiveBackWithoutSharing) {
  // Room for 3 idle connections among 8 threads makes reuse, fresh dials and refused releases all
  // possible in the same run.
  Pool pool(PoolLimits{.max_idle_per_key = 3});
  const PoolKey key = pool.KeyOf(Local());
  constexpr int kThreads = 8, kUses = 200;
  // One counter per thread, so the threads write to separate elements and need no lock.
  std::vector<int> failures(kThreads, 0);
  {
    // The jthreads join when this block ends, so the counters and the idle count are read only
    // after every thread has finished.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const std::string mine = "thread:" + std::to_string(t);
        for (int i = 0; i < kUses; ++i) {
          auto c = pool.Acquire(Local(), key);
          if (!c) {
            ++failures[t];
            continue;
          }
          // Inside MULTI another thread's commands would be queued (or refused) instead of
          // answered, and EXEC would hold them: each transaction shows the connection was its own.
          const std::string v = std::to_string(i);
          (void)(*c)->Do({"MULTI"});
          (void)(*c)->Do({"SET", mine, v});
          (void)(*c)->Do({"GET", mine});
          // EXEC answers with one element per queued command, here OK for the SET and then the
          // value the GET read back.
          base::Result<Reply> r = (*c)->Do({"EXEC"});
          if (!r || r->array.size() != 2 || r->array[0].str != "OK" || r->array[1].str != v) {
            ++failures[t];
          }
          pool.Release(key, std::move(*c));
        }
      });
    }
  }
  for (int f : failures) EXPECT_EQ(f, 0);
  EXPECT_LE(pool.IdleCount(), 3u);
}

}  // namespace
}  // namespace tavik::redisclient

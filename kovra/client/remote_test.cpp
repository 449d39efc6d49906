/*
 * Tests the remote client end to end against a server running in the test's own process. A typical
 * test starts a TestServer, dials it with the settings from Mutual, logs in through Login and runs
 * scripts such as "fold" or "flood", which the server answers in a set way. It then checks the
 * results and error codes, and often what the server recorded in `srv.service`, taking its mutex
 * for the fields that need it. The Dial tests cover credentials, the default CA and the handshakes
 * that must fail.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <optional>
#include <stop_token>
#include <thread>

#include "kovra/catalog/errcode.h"
#include "kovra/client/client.h"
#include "kovra/client/testserver_test.h"
#include "kovra/client/wire.h"

namespace kovra::client {
namespace {

using testing::Pki;
using testing::TestServer;

// The deadline is a point in time fixed here, not a span that starts with the call. Tests
// therefore build a new context for nearly every call, so that one slow step does not eat into the
// next one's time.
Context Within(std::chrono::milliseconds d) {
  Context c;
  c.Deadline = Clock::now() + d;
  return c;
}
Context Soon() { return Within(std::chrono::seconds(10)); }

// One connection: calls made while another is held open (Overlap) share it.
Config Mutual(const std::string& addr) {
  const Pki& pki = Pki::Get();
  // The certificate is checked against "localhost", whatever address is dialled.
  return Config{addr, pki.Path("ca.crt"), pki.Path("client.crt"), pki.Path("client.key"),
                "localhost", 1};
}

Session Login(const Client& c) {
  auto s = c.Authenticate(Soon(), "shop", "ayse", "gizli");
  // EXPECT, because ASSERT returns without a value and so compiles only in functions returning
  // void.
  EXPECT_TRUE(s.ok()) << s.error().Message();
  return std::move(*s);
}

// Keeps a call in flight on the client's connection for as long as it lives, so that the calls
// made meanwhile overlap it (a call alone on the connection is read another way).
class Overlap {
 public:
  Overlap(TestServer& srv, const Client& c) : session_(Login(c)) {
    // Read before the thread starts: read later, the count could already include the held call,
    // and the loop below would wait for a second one that never comes. The login is no Exec and
    // does not count.
    const int before = srv.service.execCalls;
    thread_ = std::thread([this] {
      // The stop token is the normal way out; the minute is a backstop.
      Context ctx = Within(std::chrono::seconds(60));
      ctx.Stop = stop_.get_token();
      (void)session_.Exec(ctx, "slow", {});
    });
    // Once the count moves, the server has the call, so whatever the test does next really
    // overlaps it.
    while (srv.service.execCalls == before)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Overlap() {
    // The stop must come before the join, which would otherwise wait until "slow" ended by itself
    // or ran into its deadline.
    stop_.request_stop();
    thread_.join();
  }
  // The thread holds `this`, so the object has to stay where it was built.
  Overlap(const Overlap&) = delete;
  Overlap& operator=(const Overlap&) = delete;

 private:
  Session session_;
  std::stop_source stop_;
  std::thread thread_;
};

TEST(Remote, ExecFoldsStreamedAnswersIntoResults) {
  TestServer srv;
  auto c = Dial(Mutual(srv.Addr()));
  ASSERT_TRUE(c.ok()) << c.error().Message();
  Session s = Login(*c);
  RunOutcome out = s.Exec(Soon(), "fold", {});
  ASSERT_FALSE(out.error) << out.error.Message();
  ASSERT_EQ(out.results.size(), 3u);  // statements 0, 0, 1 fold into two; 5 opens one more
  const StatementResult& r0 = out.results[0];
  EXPECT_EQ(r0.Message, "2 rows");
  EXPECT_EQ(r0.Columns, (std::vector<std::string>{"id", "name"}));
  EXPECT_EQ(r0.RowsAffected, 0);
  EXPECT_EQ(r0.Statement, "");
  // Rows are not held to the number of columns: the second has three cells under two columns.
  EXPECT_EQ(r0.Rows, (std::vector<std::vector<std::string>>{{"1", "kalem"}, {"2", "silgi", "x"}}));
  // The second row came without typed cells: it adds nothing to Values.
  ASSERT_EQ(r0.Values.size(), 1u);
  EXPECT_EQ(r0.Values[0], (std::vector<Cell>{int64_t{1}, std::string("kalem")}));
  EXPECT_EQ(out.results[1].Message, "1 row inserted");
  EXPECT_EQ(out.results[1].RowsAffected, 1);
  EXPECT_TRUE(out.results[1].Rows.empty());
  EXPECT_EQ(out.results[2].Message, "skipped ahead");

  // A stream without any answer is a success with no results, not an error.
  RunOutcome none = s.Exec(Soon(), "nothing", {});
  EXPECT_FALSE(none.error);
  EXPECT_TRUE(none.results.empty());

  // A first answer with a negative statement number has no result to go into, so the call fails.
  RunOutcome neg = s.Exec(Soon(), "negative", {});
  EXPECT_TRUE(neg.error);
  EXPECT_TRUE(neg.results.empty());
}

TEST(Remote, TimesNoClockCanHoldAreRefused) {
  TestServer srv;
  auto c = Dial(Mutual(srv.Addr()));
  ASSERT_TRUE(c.ok());
  // The clock counts nanoseconds in 64 bits: 9223372036 s is 9223372036000000000 ns, below the
  // limit of 9223372036854775807, and one second more would overflow.
  constexpr int64_t kLast = 9223372036;  // the last second the clock holds, either way
  struct Case {
    int64_t unix;
    const char* want;  // the expiry as seconds, or the error
  };
  const Case cases[] = {
      {kLast, "9223372036"},
      {-kLast, "-9223372036"},
      {kLast + 1, "kovra client: protocol error: token expiry 9223372037 is out of range"},
      {INT64_MAX, "kovra client: protocol error: token expiry 9223372036854775807 is out of range"},
      {INT64_MIN,
       "kovra client: protocol error: token expiry -9223372036854775808 is out of range"},
  };
  // The server reads these under its lock.
  const auto set = [&](std::optional<int64_t>& field, std::optional<int64_t> v) {
    std::lock_guard lock(srv.service.mu);
    field = v;
  };
  for (const Case& k : cases) {
    set(srv.service.expiresUnix, k.unix);
    auto s = c->Authenticate(Soon(), "shop", "ayse", "gizli");
    // Success and failure are both reduced to a string, so one column of the table holds either
    // the seconds or the message.
    EXPECT_EQ(s.ok() ? std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                          s->Expires.time_since_epoch())
                                          .count())
                     : s.error().Message(),
              k.want);
  }
  set(srv.service.expiresUnix, std::nullopt);
  // Works only because the expiry was reset just above; with the last case still set, this login
  // would be refused too.
  Session s = Login(*c);
  set(srv.service.createdUnix, -INT64_MAX);
  auto users = s.Users(Soon());
  // One user with an impossible time fails the whole list; it is not left out or clamped.
  ASSERT_FALSE(users.ok());
  EXPECT_EQ(users.error().Message(),
            "kovra client: protocol error: user creation time -9223372036854775807 is out of "
            "range");
}

TEST(Remote, AnAnswerPastTheMemoryCapIsCancelled) {
  TestServer srv;
  auto c = Dial(Mutual(srv.Addr()));
  ASSERT_TRUE(c.ok());
  Session s = Login(*c);
  // Not a timing check: a deadline far enough for slow sanitizer builds.
  RunOutcome out = s.Exec(Within(std::chrono::seconds(600)), "flood", {});
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error.Message(),
            "kovra client: the answer holds more than 256 MiB of rows; ask for fewer rows or "
            "fields");
  // Unlike a statement that fails on the server, passing the cap also discards the rows already
  // received.
  EXPECT_TRUE(out.results.empty());
  // Rows of 1 MiB: the client stopped reading at the cap, and the server stopped soon after.
  EXPECT_GE(srv.service.floodAnswers, 255);
  // The upper bound is loose because the server may send more before the cancellation reaches it:
  // about 256 answers fill the cap, which leaves some 140 to spare.
  EXPECT_LT(srv.service.floodAnswers, 400);
}

TEST(Remote, CallsMadeWhileAnotherIsInFlightFoldAndFailAlike) {
  TestServer srv;
  auto c = Dial(Mutual(srv.Addr()));
  ASSERT_TRUE(c.ok());
  Session s = Login(*c);
  RunOutcome flooded;
  // The thread writes `flooded`, so nothing may read it before the join below.
  std::thread flood([&] { flooded = s.Exec(Within(std::chrono::seconds(600)), "flood", {}); });
  while (srv.service.floodAnswers == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The flood streams until the client stops it at the cap: these calls share the connection
  // with it, each read by its own caller while the flood's caller reads the flood.
  RunOutcome out = s.Exec(Soon(), "fold", {});
  RunOutcome neg = s.Exec(Soon(), "negative", {});
  flood.join();
  ASSERT_FALSE(out.error) << out.error.Message();
  ASSERT_EQ(out.results.size(), 3u);
  EXPECT_EQ(out.results[0].Rows,
            (std::vector<std::vector<std::string>>{{"1", "kalem"}, {"2", "silgi", "x"}}));
  EXPECT_EQ(out.results[0].Values, (std::vector<std::vector<Cell>>{{int64_t{1}, std::string("kalem")}}));
  EXPECT_EQ(out.results[2].Message, "skipped ahead");
  ASSERT_TRUE(neg.error);
  EXPECT_EQ(neg.error.Message(), "kovra client: protocol error: first answer has statement -1");
  EXPECT_TRUE(neg.results.empty());
  ASSERT_TRUE(flooded.error);
  EXPECT_TRUE(flooded.error.Message().starts_with("kovra client: the answer holds more than"));
}

TEST(Remote, CallsAtOnceGoOutOnConnectionsOfTheirOwn) {
  TestServer srv;
  Config cfg = Mutual(srv.Addr());
  // Mutual allows one connection, which would make the held calls share it.
  cfg.Connections = 3;
  auto c = Dial(cfg);
  ASSERT_TRUE(c.ok());
  {
    // Each held call takes a connection no other call holds; a fourth finds them all busy and
    // shares one.
    Overlap a(srv, *c), b(srv, *c), d(srv, *c);
    RunOutcome out = Login(*c).Exec(Soon(), "fold", {});
    ASSERT_FALSE(out.error) << out.error.Message();
    ASSERT_EQ(out.results.size(), 3u);
    EXPECT_EQ(out.results[0].Rows,
              (std::vector<std::vector<std::string>>{{"1", "kalem"}, {"2", "silgi", "x"}}));
  }
  std::lock_guard lock(srv.service.mu);
  // Four Execs reached the server, three held and one "fold", but from three peers: the fourth
  // opened no connection of its own.
  EXPECT_EQ(srv.service.execPeers.size(), 3u);
}

TEST(Remote, ErrorsComeBackCodedWithTheResultsBeforeThem) {
  TestServer srv;
  auto c = Dial(Mutual(srv.Addr()));
  ASSERT_TRUE(c.ok());
  Session s = Login(*c);
  RunOutcome out = s.Exec(Soon(), "missing", {});
  ASSERT_TRUE(out.error);
  // The same error answers to two questions: the engine's code through errcode::Of and the gRPC
  // status through CodeOf.
  EXPECT_EQ(errcode::Of(out.error), "not_found");
  EXPECT_EQ(CodeOf(out.error), grpc::StatusCode::NOT_FOUND);
  // The statement that ran before the failing one is still reported.
  ASSERT_EQ(out.results.size(), 1u);
  EXPECT_EQ(out.results[0].Message, "ok");

  // This user exists already, being the one Login uses.
  Status dup = s.CreateUser(Soon(), "ayse", "x");
  EXPECT_EQ(errcode::Of(dup.error()), "unique_violation");
  EXPECT_EQ(errcode::Of(s.DropUser(Soon(), "nobody").error()), "not_found");
  EXPECT_EQ(errcode::Of(s.Grant(Soon(), "nobody", "shop", "read").error()), "not_found");
}

TEST(Remote, ArgumentsTravelTypedAndABadOneSendsNothing) {
  TestServer srv;
  auto c = Dial(Mutual(srv.Addr()));
  ASSERT_TRUE(c.ok());
  Session s = Login(*c);
  RunOutcome out = s.Exec(Soon(), "echo",
                          {std::monostate{}, int32_t{7}, 1.5, true, std::string("ç"),
                           Bytes{'h', 'i'}, Clock::time_point(std::chrono::seconds(0))});
  ASSERT_FALSE(out.error) << out.error.Message();
  ASSERT_EQ(out.results.size(), 1u);
  ASSERT_EQ(out.results[0].Values.size(), 1u);
  // Some types change on the way: the int32 7 returns as an int64, the bytes as a string, and the
  // time point as its UTC text.
  EXPECT_EQ(out.results[0].Values[0],
            (std::vector<Cell>{std::monostate{}, int64_t{7}, 1.5, true, std::string("ç"),
                               std::string("hi"), std::string("1970-01-01T00:00:00Z")}));

  const int before = srv.service.execCalls;
  // Two good arguments stand before the bad one, so the message has to count from 1 to name $3.
  // The unchanged call count shows that the refusal came before anything was sent.
  RunOutcome bad = s.Exec(Soon(), "echo", {int32_t{1}, std::string("x"), int8_t{3}});
  ASSERT_TRUE(bad.error);
  EXPECT_EQ(bad.error.Message(), "argument $3: unsupported argument type int8");
  EXPECT_EQ(srv.service.execCalls, before);
}

// Each unary call alone on the connection and overlapping another.
TEST(Remote, TokensTravelAsBearerAndExpire) {
  for (const bool overlapping : {false, true}) {
    SCOPED_TRACE(overlapping ? "overlapping" : "alone");
    TestServer srv;
    auto c = Dial(Mutual(srv.Addr()));
    ASSERT_TRUE(c.ok());
    // Declared after the server and the client, so it is destroyed first and its call ends while
    // both still exist.
    std::optional<Overlap> busy;
    if (overlapping) busy.emplace(srv, *c);

    auto wrong = c->Authenticate(Soon(), "shop", "ayse", "wrong");
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(CodeOf(wrong.error()), grpc::StatusCode::UNAUTHENTICATED);

    Session s = Login(*c);
    {
      std::lock_guard lock(srv.service.mu);
      // Authenticate is the call that obtains a token, so it must not carry an authorization
      // header.
      EXPECT_FALSE(srv.service.authenticateHadAuthorization);
    }
    EXPECT_GT(s.Expires, Clock::now() + std::chrono::minutes(50));
    Context ctx = Soon();
    // Metadata from the caller has to arrive beside the token, not replace it.
    ctx.Metadata.push_back({"x-trace", "t1"});
    auto schemas = s.Schemas(ctx);
    ASSERT_TRUE(schemas.ok()) << schemas.error().Message();
    ASSERT_EQ(schemas->size(), 2u);
    EXPECT_EQ((*schemas)[1].Name, "audit");
    EXPECT_EQ((*schemas)[1].Permission, "read");
    {
      std::lock_guard lock(srv.service.mu);
      EXPECT_EQ(srv.service.lastMetadata.count("x-trace"), 1u);
      auto auth = srv.service.lastMetadata.find("authorization");
      ASSERT_NE(auth, srv.service.lastMetadata.end());
      // The overlapping call logged in first.
      EXPECT_EQ(auth->second, overlapping ? "Bearer tok-2" : "Bearer tok-1");
    }

    ASSERT_TRUE(s.Logout(Soon()).ok());
    // The Session object outlives its logout and still sends the old token, which the server no
    // longer accepts.
    RunOutcome after = s.Exec(Soon(), "fold", {});
    EXPECT_EQ(CodeOf(after.error), grpc::StatusCode::UNAUTHENTICATED);
    EXPECT_EQ(CodeOf(s.Logout(Soon()).error()), grpc::StatusCode::UNAUTHENTICATED);

    {
      std::lock_guard lock(srv.service.mu);
      srv.service.ttl = std::chrono::seconds(0);  // tokens now expire as they are made
    }
    // Logging in still succeeds with a lifetime of zero; it is the use of the token that fails.
    Session stale = Login(*c);
    EXPECT_LE(stale.Expires, Clock::now());
    EXPECT_EQ(CodeOf(stale.Exec(Soon(), "fold", {}).error), grpc::StatusCode::UNAUTHENTICATED);
    EXPECT_EQ(CodeOf(stale.Users(Soon()).error()), grpc::StatusCode::UNAUTHENTICATED);
  }
}

TEST(Remote, AdministrationCalls) {
  for (const bool overlapping : {false, true}) {
    SCOPED_TRACE(overlapping ? "overlapping" : "alone");
    TestServer srv;
    auto c = Dial(Mutual(srv.Addr()));
    ASSERT_TRUE(c.ok());
    std::optional<Overlap> busy;
    // From here to the end of the round, the calls share the single connection with the held Exec.
    if (overlapping) busy.emplace(srv, *c);
    Session s = Login(*c);
    ASSERT_TRUE(s.CreateUser(Soon(), "mehmet", "pw1").ok());
    ASSERT_TRUE(s.SetPassword(Soon(), "mehmet", "pw2").ok());
    ASSERT_TRUE(s.Grant(Soon(), "mehmet", "shop", "write").ok());
    ASSERT_TRUE(s.Grant(Soon(), "mehmet", "*", "read").ok());
    ASSERT_TRUE(s.Grant(Soon(), "mehmet", "audit", "admin").ok());
    ASSERT_TRUE(s.Revoke(Soon(), "mehmet", "shop").ok());
    auto users = s.Users(Soon());
    ASSERT_TRUE(users.ok()) << users.error().Message();
    ASSERT_EQ(users->size(), 2u);
    const UserInfo& m = (*users)[1];
    EXPECT_EQ(m.Name, "mehmet");
    EXPECT_EQ(m.CreatedAt, Clock::time_point(std::chrono::seconds(1700000100)));
    // Three grants were made and the one on "shop" was revoked, which leaves "*" and then "audit".
    ASSERT_EQ(m.Grants.size(), 2u);
    EXPECT_EQ(m.Grants[0].Schema, "*");
    EXPECT_EQ(m.Grants[1].Permission, "admin");
    // "pw2" was set after the user was created with "pw1", so this shows that SetPassword took
    // effect.
    EXPECT_TRUE(c->Authenticate(Soon(), "shop", "mehmet", "pw2").ok());
    ASSERT_TRUE(s.DropUser(Soon(), "mehmet").ok());
    // The same credentials worked two lines earlier, so the failure can only come from DropUser.
    EXPECT_FALSE(c->Authenticate(Soon(), "shop", "mehmet", "pw2").ok());
  }
}

TEST(Remote, DeadlineBoundsTheCall) {
  TestServer srv;
  auto c = Dial(Mutual(srv.Addr()));
  ASSERT_TRUE(c.ok());
  Session s = Login(*c);
  // Only this call gets the short limit; the login before it had its own ten seconds, so a slow
  // handshake cannot cause the expiry tested here.
  RunOutcome out = s.Exec(Within(std::chrono::milliseconds(200)), "slow", {});
  EXPECT_EQ(CodeOf(out.error), grpc::StatusCode::DEADLINE_EXCEEDED);
}

TEST(Dial, RefusesIncompleteOrEmptyCredentials) {
  // Nothing needs to listen at "h:1": each case fails on its credentials, before any connection.
  const Pki& pki = Pki::Get();
  const std::string both = "client certificate: give both the certificate and the key";
  struct Case {
    Config cfg;
    std::string want;  // the message, or its start when it ends with "*"
  } cases[] = {
      {{"h:1", pki.Path("ca.crt"), pki.Path("client.crt"), "", ""}, both},
      {{"h:1", pki.Path("ca.crt"), "", pki.Path("client.key"), ""}, both},
      {{"h:1", pki.Path("ca.crt"), pki.Path("client.crt"), pki.Path("server.key"), ""},
       "client certificate: private key does not match the certificate*"},
      {{"h:1", pki.Path("ca.crt"), pki.Path("nope.crt"), pki.Path("client.key"), ""},
       "client certificate: open " + pki.Path("nope.crt") + "*"},
      {{"h:1", pki.Path("empty.pem"), "", "", ""}, "CA: no certificates found"},
      {{"h:1", pki.Path("client.key"), "", "", ""}, "CA: no certificates found"},
      {{"h:1", pki.Path("nope.crt"), "", "", ""}, "CA: open " + pki.Path("nope.crt") + "*"},
  };
  for (const auto& c : cases) {
    auto d = Dial(c.cfg);
    ASSERT_FALSE(d.ok()) << c.want;
    const std::string& msg = d.error().Message();
    if (c.want.back() == '*') {
      // A search with rfind from position 0 can match only at the start, so a result of 0 means
      // the message begins with `want` less its star.
      EXPECT_EQ(msg.rfind(c.want.substr(0, c.want.size() - 1), 0), 0u) << msg;
    } else {
      EXPECT_EQ(msg, c.want);
    }
  }
  auto missing = Dial({"h:1", pki.Path("nope.crt"), "", "", ""});
  ASSERT_FALSE(missing.ok());
  // Searched for anywhere in the message, since the reason for the failed open stands before it.
  EXPECT_NE(missing.error().Message().find(
                "(on the server machine run 'kovra serve' once; elsewhere pass the server's "
                "ca.crt)"),
            std::string::npos);
}

TEST(Dial, DefaultCAIsUnderTheHomeDirectoryAndNothingIsContacted) {
  const Pki& pki = Pki::Get();
  const std::string home = pki.Path("home");
  ASSERT_EQ(std::system(("mkdir -p '" + home + "/certs' && cp '" + pki.Path("ca.crt") + "' '" +
                         home + "/certs/ca.crt'")
                            .c_str()),
            0);
  const char* old = std::getenv("KOVRA_HOME");
  // Copied at once, because setenv may invalidate the pointer getenv returned. After that `old`
  // serves only to tell whether the variable was set.
  const std::string saved = old ? old : "";
  setenv("KOVRA_HOME", home.c_str(), 1);
  // Port 1 on loopback has no listener: Dial still succeeds, since it does not connect.
  auto c = Dial({"127.0.0.1:1", "", "", "", ""});
  // The variable is read again by each Dial, so the second one looks in a directory that does not
  // exist.
  setenv("KOVRA_HOME", (home + "/missing").c_str(), 1);
  auto none = Dial({"127.0.0.1:1", "", "", "", ""});
  // Restored before the first ASSERT that could leave the test early, so that later tests do not
  // inherit the changed home.
  if (old)
    setenv("KOVRA_HOME", saved.c_str(), 1);
  else
    unsetenv("KOVRA_HOME");
  EXPECT_TRUE(c.ok()) << c.error().Message();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message().rfind("CA: open " + home + "/missing/certs/ca.crt", 0), 0u)
      << none.error().Message();
  if (c.ok()) {
    auto s = c->Authenticate(Within(std::chrono::seconds(15)), "shop", "ayse", "gizli");
    ASSERT_FALSE(s.ok());
    // The missing listener shows only here, at the first call that needs a connection.
    EXPECT_EQ(CodeOf(s.error()), grpc::StatusCode::UNAVAILABLE);
  }
}

TEST(Dial, TrustsOnlyTheGivenCAAndTheServerName) {
  TestServer foreign("foreign");  // its certificate comes from another CA
  auto c = Dial(Mutual(foreign.Addr()));
  // Dial succeeds even for a server that will be rejected, because certificates are compared in
  // the handshake, which the first call starts.
  ASSERT_TRUE(c.ok());
  auto s = c->Authenticate(Within(std::chrono::seconds(5)), "shop", "ayse", "gizli");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(CodeOf(s.error()), grpc::StatusCode::UNAVAILABLE);

  TestServer srv;
  Config other = Mutual(srv.Addr());
  other.ServerName = "db.example";  // not a name the certificate carries
  auto c2 = Dial(other);
  ASSERT_TRUE(c2.ok());
  EXPECT_FALSE(c2->Authenticate(Within(std::chrono::seconds(5)), "shop", "ayse", "gizli").ok());

  Config noClientCert = Mutual(srv.Addr());
  // Both are cleared, since Dial refuses one without the other and the test would then never reach
  // the server.
  noClientCert.CertFile = noClientCert.KeyFile = "";
  auto c3 = Dial(noClientCert);
  ASSERT_TRUE(c3.ok());
  EXPECT_FALSE(c3->Authenticate(Within(std::chrono::seconds(5)), "shop", "ayse", "gizli").ok());
}

// A bare TLS listener for one connection that reports whether its handshake completed.
struct TlsListener {
  int fd = -1;
  int port = 0;
  // Written by the listener's thread without a lock, so it may be read only after that thread is
  // joined.
  bool handshakeOk = false;
  std::jthread thread;

  explicit TlsListener(int maxVersion) {
    std::signal(SIGPIPE, SIG_IGN);  // the client hangs up mid-handshake
    fd = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, which lets the system choose a free one; getsockname below reads it back
    // for the test to dial.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // Listening before the thread starts lets a client connect before accept is reached.
    listen(fd, 4);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    thread = std::jthread([this, maxVersion] { Serve(maxVersion); });
  }
  ~TlsListener() {
    // Joining a thread that is not joinable throws, so a test that joins earlier has to put
    // another thread in its place.
    thread.join();
    close(fd);
  }

  void Serve(int maxVersion) {
    pollfd p{fd, POLLIN, 0};
    // The limit of 30 seconds keeps the join from hanging when no client connects; `handshakeOk`
    // then stays false.
    if (poll(&p, 1, 30000) != 1) return;
    const int conn = accept(fd, nullptr, nullptr);
    const Pki& pki = Pki::Get();
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_max_proto_version(ctx, maxVersion);
    SSL_CTX_use_certificate_file(ctx, pki.Path("server.crt").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx, pki.Path("server.key").c_str(), SSL_FILETYPE_PEM);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, conn);
    // SSL_accept returns 1 only for a completed handshake; 0 and negative values are failures.
    handshakeOk = SSL_accept(ssl) == 1;
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    // SSL_set_fd leaves the descriptor with the caller, so SSL_free has not closed it.
    close(conn);
  }
};

TEST(Dial, RefusesAServerThatOffersOnlyTls12) {
  // The same listener allowing TLS 1.3 completes its handshake with the client (what follows
  // fails, since it speaks no RPC); capped at TLS 1.2 it never does.
  for (const int maxVersion : {TLS1_3_VERSION, TLS1_2_VERSION}) {
    bool handshakeOk = false;
    {
      TlsListener l(maxVersion);
      auto c = Dial(Mutual("127.0.0.1:" + std::to_string(l.port)));
      ASSERT_TRUE(c.ok());
      auto s = c->Authenticate(Within(std::chrono::seconds(20)), "shop", "ayse", "gizli");
      // Fails for both versions, so it cannot tell them apart; only `handshakeOk` does.
      EXPECT_FALSE(s.ok());
      // Waits for the thread's last write before the flag is copied out of the listener, which
      // ends with this block.
      l.thread.join();
      handshakeOk = l.handshakeOk;
      // Gives the destructor something to join, since the real thread is already joined.
      l.thread = std::jthread([] {});
    }
    EXPECT_EQ(handshakeOk, maxVersion == TLS1_3_VERSION) << std::hex << maxVersion;
  }
}

}  // namespace
}  // namespace kovra::client

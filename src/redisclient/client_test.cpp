/*
 * Runs the client over real TCP connections, against a redis-server shared by the fixture's tests
 * or started for one test, and against small in-process listeners that send chosen bytes. Most
 * checks compare the one-line text from Describe, in which "SERVER " marks an error reply from the
 * server and "ERR " a failure found by the client itself. Keys written on the shared server
 * outlive the test that wrote them, so tests use distinct names or clear up first.
 */
#include "redisclient/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "redisclient/describe_testing.h"
#include "redisclient/test_server.h"

namespace tavik::redisclient {
namespace {

using testing::RedisTestServer;

using testing::Describe;

class ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = RedisTestServer::Start(); }
  static void TearDownTestSuite() { server_.reset(); }
  // Skipping here keeps the test body from running, so Local and the tests may dereference
  // `server_` without a null check.
  void SetUp() override {
    if (!server_) GTEST_SKIP() << "redis-server is not installed (scripts/install-deps.sh)";
  }
  static Options Local() {
    Options o;
    o.host = "127.0.0.1";
    o.port = server_->port();
    return o;
  }
  // The default argument is evaluated at each call, after the suite's server has started, so the
  // port is current. A failed dial is recorded as a non-fatal failure and gives null; callers
  // therefore assert the pointer before using it.
  static std::shared_ptr<Client> Connect(Options o = Local()) {
    base::Result<std::shared_ptr<Client>> c = Client::Dial(o);
    EXPECT_TRUE(c) << c.error().Message();
    return c ? *c : nullptr;
  }
  static std::unique_ptr<RedisTestServer> server_;  // the suite's one server
};

std::unique_ptr<RedisTestServer> ClientTest::server_;

TEST_F(ClientTest, RepliesOfARealServer) {
  auto c = Connect();
  ASSERT_TRUE(c);
  struct Case {
    std::vector<std::string_view> command;
    std::string want;
  };
  // The rows run in order on one connection and build on each other: FLUSHDB lets INCR start at 1,
  // and the SET with NX is refused because "k" exists, so MGET still finds "v w".
  const Case cases[] = {
      {{"FLUSHDB"}, "status:OK"},
      {{"SET", "k", "v w"}, "status:OK"},
      {{"GET", "k"}, "bulk:\"v w\""},
      {{"GET", "missing"}, "nil"},
      {{"SET", "empty", ""}, "status:OK"},
      {{"GET", "empty"}, "bulk:\"\""},
      {{"SET", "k", "x", "NX"}, "nil"},
      {{"INCR", "n"}, "int:1"},
      {{"TTL", "n"}, "int:-1"},
      {{"MGET", "k", "missing"}, "[bulk:\"v w\", nil]"},
      {{"LRANGE", "nolist", "0", "-1"}, "[]"},
      {{"EVAL", "return {1, {2, 'x', {}}, 'y'}", "0"},
       "[int:1, [int:2, bulk:\"x\", []], bulk:\"y\"]"},
      {{"EVAL", "return {1, redis.error_reply('boom'), {3, 4}}", "0"}, "SERVER ERR boom"},
      {{"PING"}, "status:PONG"},  // the array above was read whole
      {{"NOSUCHCMD", "a"},
       "SERVER ERR unknown command 'NOSUCHCMD', with args beginning with: 'a' "},
      {{"PING", "still open"}, "bulk:\"still open\""},
  };
  for (const Case& cs : cases) {
    EXPECT_EQ(Describe(c->Do(cs.command)), cs.want) << cs.command[0];
  }
  EXPECT_FALSE(c->IsClosed());
}

// The limit applies to replies being read, not to commands being sent: both values are stored, and
// only the GET of the longer one fails. Its length is 16777216 + 1 = 16777217 bytes.
TEST_F(ClientTest, BulkLimitIsInclusive) {
  auto c = Connect();
  ASSERT_TRUE(c);
  const std::string largest(kMaxBulkBytes, 'a');
  ASSERT_EQ(Describe(c->Do({"SET", "largest", largest})), "status:OK");
  ASSERT_EQ(Describe(c->Do({"SET", "over", largest + "b"})), "status:OK");
  base::Result<Reply> got = c->Do({"GET", "largest"});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->str, largest);
  EXPECT_EQ(Describe(c->Do({"GET", "over"})), "ERR redis yaniti cok buyuk: 16777217 bayt");
  EXPECT_TRUE(c->IsClosed());
  EXPECT_EQ(Describe(c->Do({"PING"})), "ERR redis baglantisi kapali");
  EXPECT_TRUE(c->Do({"DEL", "largest", "over"}).error().IsError());
  // The first client is closed for good, so clearing up takes a new connection. The count of 2
  // also shows that the oversized value did reach the server.
  auto again = Connect();
  ASSERT_TRUE(again);
  EXPECT_EQ(Describe(again->Do({"DEL", "largest", "over"})), "int:2");
}

TEST_F(ClientTest, ExpiredDeadlineClosesTheClient) {
  Options o = Local();
  o.timeout = std::chrono::milliseconds(150);
  auto c = Connect(o);
  ASSERT_TRUE(c);
  const auto start = std::chrono::steady_clock::now();
  // A BLPOP timeout of 0 blocks without limit, so only the client's 150 ms can end the wait. With
  // about 150 and then 100 ms left, it uses blocking receives of 50 ms; below 70 ms, poll waits
  // out the rest.
  base::Result<Reply> r = c->Do({"BLPOP", "never-pushed", "0"});
  ASSERT_FALSE(r);
  EXPECT_FALSE(AsServerError(r.error()));
  EXPECT_NE(r.error().Message().find("i/o timeout"), std::string::npos) << r.error().Message();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
  EXPECT_TRUE(c->IsClosed());
  EXPECT_EQ(Describe(c->Do({"PING"})), "ERR redis baglantisi kapali");
}

TEST_F(ClientTest, ReplyThatComesAfterSeveralReceiveSlices) {
  // The server answers after 250 ms: the wait gives up and resumes several times before it.
  auto c = Connect();
  ASSERT_TRUE(c);
  // A quarter of a second is well inside the default command limit of 10 s, so nil is the server's
  // own timeout reply and the connection stays usable.
  EXPECT_EQ(Describe(c->Do({"BLPOP", "never-pushed-either", "0.25"})), "nil");
  EXPECT_FALSE(c->IsClosed());
  EXPECT_EQ(Describe(c->Do({"PING"})), "status:PONG");
}

TEST_F(ClientTest, EmptyCommandCloseAndSelect) {
  auto c = Connect();
  ASSERT_TRUE(c);
  // An empty command is refused before a byte is sent, so the stream is still in step and the
  // client stays open.
  EXPECT_EQ(Describe(c->Do({})), "ERR bos komut");
  EXPECT_FALSE(c->IsClosed());
  EXPECT_TRUE(c->Close().ok());
  EXPECT_TRUE(c->Close().ok());
  EXPECT_TRUE(c->IsClosed());
  EXPECT_EQ(Describe(c->Do({"PING"})), "ERR redis baglantisi kapali");

  Options three = Local();
  three.db = 3;
  auto in3 = Connect(three);
  auto in0 = Connect();
  ASSERT_TRUE(in3 && in0);
  ASSERT_EQ(Describe(in3->Do({"SET", "only-in-3", "1"})), "status:OK");
  EXPECT_EQ(Describe(in0->Do({"GET", "only-in-3"})), "nil");
  EXPECT_EQ(Describe(in3->Do({"GET", "only-in-3"})), "bulk:\"1\"");

  // Here the TCP connection succeeds and SELECT is what fails, so Dial returns the server's
  // message as it came, without the "dial tcp" prefix.
  Options bad_db = Local();
  bad_db.db = 99;
  base::Result<std::shared_ptr<Client>> refused = Client::Dial(bad_db);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "ERR DB index is out of range");
}

TEST_F(ClientTest, DialFailures) {
  Options closed_port = Local();
  closed_port.port = 1;
  base::Result<std::shared_ptr<Client>> r = Client::Dial(closed_port);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "dial tcp 127.0.0.1:1: connect: Connection refused");
}

TEST(ClientAuthTest, PasswordsAndUsers) {
  const std::string password = "s3cret-Pw";
  auto server = RedisTestServer::Start({"--requirepass", password});
  if (!server) GTEST_SKIP() << "redis-server is not installed (scripts/install-deps.sh)";
  Options o;
  o.host = "127.0.0.1";
  o.port = server->port();

  // The wrong password contains the right one, so the search below would notice either of them in
  // the error text.
  o.password = "wrong-" + password;
  base::Result<std::shared_ptr<Client>> wrong = Client::Dial(o);
  ASSERT_FALSE(wrong);
  ASSERT_TRUE(AsServerError(wrong.error()));
  EXPECT_EQ(wrong.error().Message(),
            "WRONGPASS invalid username-password pair or user is disabled.");
  EXPECT_EQ(wrong.error().Message().find(password), std::string::npos);

  struct Case {
    std::string username, password, ping;
  };
  // Without a password Dial sends no AUTH, even when a user name is given, and database 0 needs no
  // SELECT. The dial therefore succeeds in all four rows, and a missing login shows only at the
  // PING.
  const Case cases[] = {
      {"", password, "status:PONG"},                              // AUTH password
      {"default", password, "status:PONG"},                       // AUTH user password
      {"default", "", "SERVER NOAUTH Authentication required."},  // no AUTH without a password
      {"", "", "SERVER NOAUTH Authentication required."},
  };
  for (const Case& c : cases) {
    o.username = c.username;
    o.password = c.password;
    base::Result<std::shared_ptr<Client>> client = Client::Dial(o);
    ASSERT_TRUE(client) << client.error().Message();
    EXPECT_EQ(Describe((*client)->Do({"PING"})), c.ping) << "user '" << c.username << "'";
  }
}

// A socket listening for one connection on a free loopback port, which it stores in `port`.
int ListenLoopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port asks the kernel to pick a free one, which getsockname then reads back. The
  // socket already listens on return, so a client can connect before the server thread reaches
  // accept. The caller closes the descriptor.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 1);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// A listener on a free loopback port that answers the first command of its one connection with
// `answer` and then closes the connection.
class CannedServer {
 public:
  explicit CannedServer(std::string answer) : answer_(std::move(answer)) {
    fd_ = ListenLoopback(port_);
    thread_ = std::jthread([this] {
      const int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) return;
      char buf[256];
      // Reading the command first matters: closing a socket with unread input can reset the
      // connection and lose the answer. The GET sent by the test is 20 bytes, well within the
      // buffer.
      if (::recv(conn, buf, sizeof buf, 0) > 0) {
        ::send(conn, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      }
      ::close(conn);
    });
  }
  ~CannedServer() {
    ::shutdown(fd_, SHUT_RDWR);
    // Assigning an empty jthread joins the old one. The shutdown before it wakes a thread still
    // blocked in accept, and the close comes after it so that the thread never uses a descriptor
    // number that has been given out again.
    thread_ = {};
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  std::jthread thread_;
};

TEST(ClientStreamTest, MalformedOrCutRepliesCloseTheClient) {
  struct Case {
    std::string answer, want;
  };
  // The first two rows promise more than they deliver: 3 of 10 bytes, and 1 of 3 elements. The
  // last is refused on its announced length alone, one more than 1048576, before any element is
  // awaited.
  const Case cases[] = {
      {"$10\r\nabc", "ERR unexpected EOF"},
      {"*3\r\n:1\r\n", "ERR unexpected EOF"},
      {"%1\r\n", "ERR beklenmeyen RESP on eki: '%'"},
      {":abc\r\n", "ERR gecersiz RESP sayisi: \"abc\""},
      {"*1048577\r\n", "ERR redis dizisi cok uzun: 1048577 oge"},
  };
  for (const Case& c : cases) {
    CannedServer server(c.answer);
    Options o;
    o.host = "127.0.0.1";
    o.port = server.port();
    base::Result<std::shared_ptr<Client>> client = Client::Dial(o);
    ASSERT_TRUE(client) << client.error().Message();
    EXPECT_EQ(Describe((*client)->Do({"GET", "k"})), c.want);
    EXPECT_TRUE((*client)->IsClosed()) << c.answer;
  }
}

// A hostile server: answers the first command with `head` and then `filler` without end, until
// the client goes; counts the bytes it managed to send.
class EndlessServer {
 public:
  EndlessServer(std::string head, std::string filler)
      : head_(std::move(head)), filler_(std::move(filler)) {
    fd_ = ListenLoopback(port_);
    thread_ = std::jthread([this] {
      const int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) return;
      char buf[256];
      if (::recv(conn, buf, sizeof buf, 0) > 0 && Send(conn, head_)) {
        std::string chunk;
        while (chunk.size() < 64 * 1024) chunk += filler_;
        // Ends when a send fails after the client has closed its socket; MSG_NOSIGNAL makes that
        // an error return instead of a SIGPIPE that would end the test process.
        while (Send(conn, chunk)) {
        }
      }
      ::close(conn);
    });
  }
  ~EndlessServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_ = {};
    ::close(fd_);
  }
  int port() const { return port_; }
  // Joins the thread before reading the count, so the two never touch it at once. Call it only
  // after the client has closed, or the join waits on a server that is still sending.
  size_t sent() {
    thread_ = {};  // the server stops once the client has gone
    return sent_;
  }

 private:
  bool Send(int conn, const std::string& bytes) {
    const ssize_t n = ::send(conn, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    // Counts what the kernel accepted, which may be more than the client ever read.
    sent_ += static_cast<size_t>(n);
    return true;
  }

  std::string head_, filler_;
  int fd_ = -1;
  int port_ = 0;
  size_t sent_ = 0;
  std::jthread thread_;
};

TEST(ClientStreamTest, EndlessRepliesAreCutShortAndCloseTheClient) {
  struct Case {
    std::string head, filler, want;
  };
  // The first row is a status line whose end never comes. The second nests arrays, each announcing
  // 1048576 elements, so no array is ever completed. Its expected text is only the start of the
  // message, hence the comparison by prefix.
  const Case cases[] = {
      {"+", "OK", "ERR redis satiri cok uzun: 65536 bayttan fazla"},
      {"*1048576\r\n", "*1048576\r\n", "ERR redis yaniti cok buyuk: "},
  };
  for (const Case& c : cases) {
    EndlessServer server(c.head, c.filler);
    Options o;
    o.host = "127.0.0.1";
    o.port = server.port();
    base::Result<std::shared_ptr<Client>> client = Client::Dial(o);
    ASSERT_TRUE(client) << client.error().Message();
    EXPECT_EQ(Describe((*client)->Do({"GET", "k"})).substr(0, c.want.size()), c.want);
    EXPECT_TRUE((*client)->IsClosed());
    // Socket buffers hold a few megabytes at most; the client read a small part of them.
    EXPECT_LT(server.sent(), size_t{64} << 20) << c.head;
  }
}

}  // namespace
}  // namespace tavik::redisclient

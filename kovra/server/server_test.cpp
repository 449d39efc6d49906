// The server in this process over a real data directory, reached by the real client over TLS
// (and over a container's socket): what a script sees must be what the embedded engine says.
#include "kovra/server/server.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <random>
#include <thread>

#include "kovra/catalog/errcode.h"
#include "kovra/client/client.h"
#include "kovra/client/dial.h"
#include "kovra/client/local_admin.h"
#include "kovra/client/rpc_status.h"
#include "kovra/local/v1/admin.grpc.pb.h"
#include "kovra/v1/kovra.grpc.pb.h"
#include <grpcpp/grpcpp.h>
#include "kovra/server/certs.h"
#include "kovra/server/data_dir.h"
#include "kovra/server/tls_testing.h"

namespace kovra::server {
namespace {

namespace fs = std::filesystem;
using client::Clock;
using client::CodeOf;

client::Context Soon() {
  client::Context c;
  c.Deadline = Clock::now() + std::chrono::seconds(20);
  return c;
}

std::string StatusMessage(const Error& err) {
  const auto* st = err.As<client::RpcStatus>();
  return st ? st->message : "(no status) " + err.Message();
}

// A data directory holding "shop" with root, a writer and a reader, and a TLS server over it.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kovra-server-XXXXXX";
    root_ = mkdtemp(tmpl);
    fs::create_directories(root_ + "/data");
    auto db = kovra::DB::Open(root_ + "/data/shop.kovc");
    ASSERT_TRUE(db.ok()) << db.error().Message();
    (*db)->SetPasswordParams({.Memory = 64, .Time = 1, .Threads = 1});
    ASSERT_TRUE((*db)->CreateRoot("root-parola").ok());
    for (const char* u : {"yazar", "okur"}) ASSERT_TRUE((*db)->CreateUser(u, "gizli-parola").ok());
    ASSERT_TRUE((*db)->Grant("yazar", "orders", "write").ok());
    ASSERT_TRUE((*db)->Grant("okur", "orders", "read").ok());
    RunOutcome made = (*db)->Exec(
        {},
        "create_schema('orders').fields({id: {type: int64, primary_key: true}, code: {type: "
        "string, max_length: 32, index: {unique: true}}, qty: {type: int64, nullable: true}}).commit()");
    ASSERT_FALSE(made.error) << made.error.Message();
    ASSERT_TRUE((*db)->Close().ok());
    auto files = EnsureCertificates(root_ + "/home", {"localhost", "127.0.0.1"});
    ASSERT_TRUE(files.ok()) << files.error().Message();
    files_ = *files;
  }
  void TearDown() override {
    server_.reset();
    dir_.reset();
    fs::remove_all(root_);
  }

  // `socket`: the container "shop" is also served on its own socket, as kovra serve does.
  void Start(Limits limits = {}, bool socket = false) {
    auto dir = DataDir::Open(root_ + "/data", "");
    ASSERT_TRUE(dir.ok()) << dir.error().Message();
    dir_ = std::move(*dir);
    Options opt;
    opt.limits = limits;
    opt.listen = {"127.0.0.1:0"};
    opt.cert_pem = Read(files_.cert);
    opt.key_pem = Read(files_.key);
    if (socket) opt.sockets.push_back({*SocketPath(root_ + "/data/shop.kovc"), "shop"});
    opt.log = [this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      log_ += std::string(line) + "\n";
    };
    auto s = Server::Start(*dir_, opt);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    server_ = std::move(*s);
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(server_->Ports()[0]); }
  client::Client Dial(const std::string& ca = "") {
    client::Config cfg{Addr(), ca.empty() ? files_.ca_cert : ca, "", "", ""};
    auto c = client::DialWithCA(cfg, cfg.CAFile);
    EXPECT_TRUE(c.ok());
    return std::move(*c);
  }
  client::Session Login(const client::Client& c, const std::string& user,
                        const std::string& pass = "gizli-parola") {
    auto s = c.Authenticate(Soon(), "shop", user, pass);
    EXPECT_TRUE(s.ok()) << user << ": " << s.error().Message();
    return *s;
  }
  // A stub of our own, for what the client hides (the pieces of a stream, a slow reader).
  std::unique_ptr<kovra::v1::Kovra::Stub> RawStub() {
    grpc::SslCredentialsOptions o;
    o.pem_root_certs = Read(files_.ca_cert);
    // A small receive window, so that a reader who stops holds the server's writes at once.
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
    args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, 64 << 10);
    return kovra::v1::Kovra::NewStub(
        grpc::CreateCustomChannel(Addr(), grpc::SslCredentials(o), args));
  }
  static std::string RawLogin(kovra::v1::Kovra::Stub& stub, const std::string& user,
                              const std::string& pass) {
    grpc::ClientContext cc;
    kovra::v1::AuthenticateRequest req;
    req.set_database("shop");
    req.set_user(user);
    req.set_password(pass);
    kovra::v1::AuthenticateResponse resp;
    EXPECT_TRUE(stub.Authenticate(&cc, req, &resp).ok());
    return resp.token();
  }
  kovra::DB& Embedded() { return **dir_->Find("shop"); }
  std::string Log() {
    std::lock_guard lock(log_mu_);
    return log_;
  }

  std::string root_;
  CertFiles files_;
  std::unique_ptr<DataDir> dir_;
  std::unique_ptr<Server> server_;
  std::mutex log_mu_;
  std::string log_;
};

TEST_F(ServerTest, ParametersValuesAndCodedErrorsAreTheEmbeddedOnes) {
  Start();
  auto c = Dial();
  auto s = Login(c, "yazar");
  RunOutcome in = s.Exec(Soon(), "from('orders').insert_one({id: $1, code: $2, qty: $3})",
                         {int64_t{1}, std::string("A-1"), std::monostate{}});
  ASSERT_FALSE(in.error) << in.error.Message();
  RunOutcome got = s.Exec(Soon(), "from('orders').where({code: $1})", {std::string("A-1")});
  ASSERT_FALSE(got.error) << got.error.Message();
  ASSERT_EQ(got.results.size(), 1u);
  const RunOutcome local = Embedded().ExecAs({}, "yazar", "from('orders').where({code: 'A-1'})");
  ASSERT_EQ(local.results.size(), 1u);
  EXPECT_EQ(got.results[0].Columns, local.results[0].Columns);
  EXPECT_EQ(got.results[0].Rows, local.results[0].Rows);
  EXPECT_EQ(got.results[0].Message, local.results[0].Message);
  ASSERT_EQ(got.results[0].Values.size(), 1u);
  EXPECT_EQ(got.results[0].Values[0], local.results[0].Values[0]);

  // The same failures, remote and embedded: code and text.
  struct Case {
    std::string user, script, code;
    grpc::StatusCode status;
  };
  const Case cases[] = {
      {"yazar", "from('orders').insert_one({id: 2, code: 'A-1'})", "unique_violation",
       grpc::StatusCode::ALREADY_EXISTS},
      {"okur", "from('orders').insert_one({id: 3, code: 'B'})", "permission_denied",
       grpc::StatusCode::PERMISSION_DENIED},
      {"yazar", "from('nothere')", "permission_denied", grpc::StatusCode::PERMISSION_DENIED},
      {"root", "from('nothere')", "not_found", grpc::StatusCode::NOT_FOUND},
  };
  for (const Case& k : cases) {
    auto ks = Login(c, k.user, k.user == "root" ? "root-parola" : "gizli-parola");
    RunOutcome remote = ks.Exec(Soon(), k.script, {});
    RunOutcome embedded = Embedded().ExecAs({}, k.user, k.script);
    ASSERT_TRUE(remote.error) << k.script;
    ASSERT_TRUE(embedded.error) << k.script;
    EXPECT_EQ(errcode::Of(remote.error), k.code) << k.script;
    EXPECT_EQ(kovra::ErrorCode(embedded.error), k.code) << k.script;
    EXPECT_EQ(StatusMessage(remote.error), embedded.error.Message()) << k.script;
    EXPECT_EQ(CodeOf(remote.error), k.status) << k.script;
  }
  // A script that runs a statement then fails keeps the first statement's answer.
  RunOutcome two = s.Exec(Soon(), "from('orders').limit(1);\nfrom('orders').insert_one({id: 9, code: 'A-1'})", {});
  EXPECT_EQ(two.results.size(), 1u);
  EXPECT_EQ(errcode::Of(two.error), "unique_violation");
}

TEST_F(ServerTest, AdministrationNeedsAdminOnEveryScheme) {
  Start();
  auto c = Dial();
  auto writer = Login(c, "yazar");
  auto st = writer.CreateUser(Soon(), "yeni", "yeni-parola");
  EXPECT_EQ(errcode::Of(st.error()), "permission_denied") << st.error().Message();
  EXPECT_EQ(errcode::Of(writer.Users(Soon()).error()), "permission_denied");

  auto root = Login(c, "root", "root-parola");
  ASSERT_TRUE(root.CreateUser(Soon(), "yeni", "yeni-parola").ok());
  ASSERT_TRUE(root.Grant(Soon(), "yeni", "orders", "read").ok());
  EXPECT_EQ(errcode::Of(root.CreateUser(Soon(), "yeni", "baska-parola").error()), "");
  auto users = root.Users(Soon());
  ASSERT_TRUE(users.ok());
  ASSERT_EQ(users->size(), 4u);
  EXPECT_EQ((*users)[3].Name, "yeni");
  ASSERT_EQ((*users)[3].Grants.size(), 1u);
  EXPECT_EQ((*users)[3].Grants[0].Permission, "read");

  auto yeni = Login(c, "yeni", "yeni-parola");
  auto schemas = yeni.Schemas(Soon());
  ASSERT_TRUE(schemas.ok());
  ASSERT_EQ(schemas->size(), 1u);
  EXPECT_EQ((*schemas)[0].Permission, "read");
  // A changed password or a dropped user ends the sessions made before.
  ASSERT_TRUE(root.SetPassword(Soon(), "yeni", "diger-parola").ok());
  EXPECT_EQ(CodeOf(yeni.Exec(Soon(), "from('orders').limit(1)", {}).error),
            grpc::StatusCode::UNAUTHENTICATED);
  yeni = Login(c, "yeni", "diger-parola");
  ASSERT_TRUE(root.DropUser(Soon(), "yeni").ok());
  EXPECT_EQ(CodeOf(yeni.Exec(Soon(), "from('orders').limit(1)", {}).error),
            grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(errcode::Of(root.DropUser(Soon(), "root").error()), "");
}

TEST_F(ServerTest, TokensExpireAndALoginRenewsThem) {
  Limits l;
  l.session_ttl = std::chrono::seconds(1);
  Start(l);
  auto c = Dial();
  auto s = Login(c, "okur");
  EXPECT_LE(s.Expires, Clock::now() + std::chrono::seconds(2));
  ASSERT_FALSE(s.Exec(Soon(), "from('orders').limit(1)", {}).error);
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  EXPECT_EQ(CodeOf(s.Exec(Soon(), "from('orders').limit(1)", {}).error),
            grpc::StatusCode::UNAUTHENTICATED);
  auto renewed = Login(c, "okur");
  EXPECT_FALSE(renewed.Exec(Soon(), "from('orders').limit(1)", {}).error);
  // Logout ends a session at once.
  ASSERT_TRUE(renewed.Logout(Soon()).ok());
  EXPECT_EQ(CodeOf(renewed.Exec(Soon(), "from('orders').limit(1)", {}).error),
            grpc::StatusCode::UNAUTHENTICATED);
}

TEST_F(ServerTest, FailedLoginsAreThrottledAndLoggedWithoutSecrets) {
  Limits l;
  l.max_login_failures = 3;
  Start(l);
  auto c = Dial();
  for (int i = 0; i < 3; ++i) {
    auto bad = c.Authenticate(Soon(), "shop", "okur", "tahmin-" + std::to_string(i));
    EXPECT_EQ(CodeOf(bad.error()), grpc::StatusCode::UNAUTHENTICATED);
  }
  // Now even the right password waits out the window.
  auto refused = c.Authenticate(Soon(), "shop", "okur", "gizli-parola");
  EXPECT_EQ(CodeOf(refused.error()), grpc::StatusCode::RESOURCE_EXHAUSTED)
      << refused.error().Message();
  auto other = c.Authenticate(Soon(), "shop", "yazar", "gizli-parola");
  EXPECT_EQ(CodeOf(other.error()), grpc::StatusCode::RESOURCE_EXHAUSTED) << "same address";
  const std::string log = Log();
  EXPECT_NE(log.find("login refused (wrong user or password): user okur db shop from 127.0.0.1"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("too many failures"), std::string::npos) << log;
  EXPECT_EQ(log.find("tahmin"), std::string::npos) << log;
  EXPECT_EQ(log.find("gizli-parola"), std::string::npos) << log;
  // Unknown databases are refused as not found, without a guess counted.
  auto none = Dial().Authenticate(Soon(), "../etc", "root", "x");
  EXPECT_FALSE(none.ok());
}

// One insert_many of `n` rows with ids from `first` and codes `prefix` + i.
std::string ManyRows(int first, int n, const std::string& prefix) {
  std::string script = "from('orders').insert_many([";
  for (int i = 0; i < n; ++i) {
    script += (i ? ", " : "") + std::string("{id: ") + std::to_string(first + i) + ", code: '" +
              prefix + std::to_string(i) + "', qty: " + std::to_string(i) + "}";
  }
  return script + "])";
}

TEST_F(ServerTest, LargeAnswersArriveInPiecesAndTooLargeOnesAreRefused) {
  Limits l;
  l.piece_bytes = 2048;
  l.max_rows = 500;
  Start(l);
  {
    RunOutcome r = Embedded().Exec({}, ManyRows(10, 400, "C"));
    ASSERT_FALSE(r.error) << r.error.Message();
  }
  auto c = Dial();
  auto s = Login(c, "root", "root-parola");
  RunOutcome all = s.Exec(Soon(), "from('orders').order({id: 'asc'})", {});
  ASSERT_FALSE(all.error) << all.error.Message();
  ASSERT_EQ(all.results.size(), 1u);
  EXPECT_EQ(all.results[0].Rows.size(), 400u);
  EXPECT_EQ(all.results[0].Values.size(), 400u);
  EXPECT_EQ(all.results[0].Rows[399][1], "C399");

  // The raw stream: several pieces of one statement, the first alone with the columns.
  {
    auto stub = RawStub();
    const std::string token = RawLogin(*stub, "root", "root-parola");
    grpc::ClientContext cc;
    cc.AddMetadata("authorization", "Bearer " + token);
    kovra::v1::ExecRequest req;
    req.set_script("from('orders')");
    auto reader = stub->Exec(&cc, req);
    kovra::v1::ExecResponse piece;
    int pieces = 0;
    size_t rows = 0;
    while (reader->Read(&piece)) {
      EXPECT_EQ(piece.statement(), 0);
      EXPECT_EQ(piece.columns_size(), pieces == 0 ? 3 : 0);
      for (const auto& r : piece.rows()) EXPECT_EQ(r.values_size(), r.cells_size());
      rows += piece.rows_size();
      ++pieces;
    }
    EXPECT_TRUE(reader->Finish().ok());
    EXPECT_EQ(rows, 400u);
    EXPECT_GT(pieces, 3);
  }
  RunOutcome many = s.Exec(Soon(), "from('orders');\nfrom('orders')", {});
  ASSERT_FALSE(many.error);
  EXPECT_EQ(many.results.size(), 2u);

  ASSERT_FALSE(Embedded().Exec({}, ManyRows(1000, 200, "D")).error);
  RunOutcome big = s.Exec(Soon(), "from('orders')", {});
  EXPECT_EQ(CodeOf(big.error), grpc::StatusCode::RESOURCE_EXHAUSTED) << big.error.Message();
  EXPECT_NE(StatusMessage(big.error).find("limit()"), std::string::npos);
}

}  // namespace
}  // namespace kovra::server

namespace kovra::server {
namespace {

// Reads one piece of a large answer, then stops reading for `pause`.
struct SlowReader {
  grpc::ClientContext cc;
  std::unique_ptr<grpc::ClientReader<kovra::v1::ExecResponse>> reader;
  SlowReader(kovra::v1::Kovra::Stub& stub, const std::string& token, const std::string& script) {
    cc.AddMetadata("authorization", "Bearer " + token);
    kovra::v1::ExecRequest req;
    req.set_script(script);
    reader = stub.Exec(&cc, req);
    kovra::v1::ExecResponse first;
    EXPECT_TRUE(reader->Read(&first));
    first_rows = first.rows_size();
  }
  size_t first_rows = 0;
  // Reads the rest; the number of rows read.
  size_t Drain(grpc::Status* st) {
    kovra::v1::ExecResponse piece;
    size_t rows = 0;
    while (reader->Read(&piece)) rows += piece.rows_size();
    *st = reader->Finish();
    return rows;
  }
};

// A database with rows of 1 KiB, so an answer outgrows the transport's buffers.
void FillWide(kovra::DB& db) {
  RunOutcome made = db.Exec(
      {}, "create_schema('wide').fields({id: {type: int64, primary_key: true}, pad: {type: text}}).commit()");
  ASSERT_FALSE(made.error) << made.error.Message();
  std::string script = "from('wide').insert_many([";
  for (int i = 0; i < 4000; ++i) {
    script += (i ? ", " : "") + std::string("{id: ") + std::to_string(i) + ", pad: '" +
              std::string(1024, 'x') + "'}";
  }
  RunOutcome r = db.Exec({}, script + "])");
  ASSERT_FALSE(r.error) << r.error.Message();
}

TEST_F(ServerTest, AClientThatStopsReadingIsDroppedAndStatementsAreCapped) {
  Limits l;
  l.send_timeout = std::chrono::seconds(1);
  l.piece_bytes = 16 << 10;
  l.max_concurrent = 1;
  Start(l);
  FillWide(Embedded());
  auto stub = RawStub();
  const std::string token = RawLogin(*stub, "root", "root-parola");
  SlowReader slow(*stub, token, "from('wide')");
  // While it holds the one statement slot, another statement is refused at once.
  auto c = Dial();
  auto s = Login(c, "root", "root-parola");
  RunOutcome busy = s.Exec(Soon(), "from('orders').limit(1)", {});
  EXPECT_EQ(CodeOf(busy.error), grpc::StatusCode::RESOURCE_EXHAUSTED) << busy.error.Message();
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  // Past the send timeout the call has ended while its client still reads nothing: its slot
  // (and the answer it held) are free.
  RunOutcome after = s.Exec(Soon(), "from('orders').limit(1)", {});
  EXPECT_FALSE(after.error) << after.error.Message();
  EXPECT_NE(Log().find("dropped a client that stopped reading"), std::string::npos) << Log();
  grpc::Status st;
  const size_t rows = slow.Drain(&st);
  EXPECT_FALSE(st.ok());
  EXPECT_LT(rows, 4000u);
}

TEST_F(ServerTest, StopLetsCallsInFlightFinish) {
  Limits l;
  l.piece_bytes = 16 << 10;
  Start(l);
  FillWide(Embedded());
  auto stub = RawStub();
  const std::string token = RawLogin(*stub, "root", "root-parola");
  // Two clients stop reading before the stop begins: one answer is still being written, its
  // handler waiting on the client; the other, a few pieces long, has all but its last piece
  // out, and that one waits on the stream's full window. Both arrive whole once read.
  SlowReader slow(*stub, token, "from('wide')");
  SlowReader tail(*stub, token, "from('wide').limit(100)");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::jthread stopper([&] { server_->Stop(std::chrono::seconds(10)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  grpc::Status st;
  EXPECT_EQ(tail.first_rows + tail.Drain(&st), 100u);
  EXPECT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(slow.first_rows + slow.Drain(&st), 4000u);
  EXPECT_TRUE(st.ok()) << st.error_message();
  stopper.join();
  // Stopped: new calls find no server.
  auto late = Dial().Authenticate(Soon(), "shop", "root", "root-parola");
  EXPECT_EQ(CodeOf(late.error()), grpc::StatusCode::UNAVAILABLE);
}

using testing::Handshake;

TEST_F(ServerTest, OnlyTls13AndOnlyItsOwnCa) {
  Start();
  const int port = server_->Ports()[0];
  EXPECT_TRUE(Handshake(port, TLS1_3_VERSION, files_.ca_cert));
  EXPECT_FALSE(Handshake(port, TLS1_2_VERSION, files_.ca_cert));
  // A client that trusts another CA never logs in.
  auto other = EnsureCertificates(root_ + "/other-home", {"localhost"});
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(Handshake(port, TLS1_3_VERSION, other->ca_cert));
  auto c = Dial(other->ca_cert);
  auto s = c.Authenticate(Soon(), "shop", "root", "root-parola");
  EXPECT_EQ(CodeOf(s.error()), grpc::StatusCode::UNAVAILABLE) << s.error().Message();
  // The certificate is reused on the next run, and made again for a new host name.
  auto again = EnsureCertificates(root_ + "/home", {"localhost", "127.0.0.1"});
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->made_ca);
  EXPECT_FALSE(again->made_cert);
  auto more = EnsureCertificates(root_ + "/home", {"localhost", "db.ornek.test"});
  ASSERT_TRUE(more.ok());
  EXPECT_FALSE(more->made_ca);
  EXPECT_TRUE(more->made_cert);
  const auto hosts = CertificateHosts(Read(more->cert));
  EXPECT_NE(std::find(hosts.begin(), hosts.end(), "db.ornek.test"), hosts.end());
  struct stat st {};
  ASSERT_EQ(::stat((root_ + "/home/certs/ca.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(more->key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ServerTest, AContainersSocketServesItToItsOwnerOnly) {
  auto db = kovra::DB::Open(root_ + "/data/shop.kovc");
  ASSERT_TRUE(db.ok());
  const std::string container = root_ + "/data/shop.kovc";
  std::string log;
  std::mutex log_mu;
  auto offered = OfferContainer(**db, container, Limits{}, [&](std::string_view line) {
    std::lock_guard lock(log_mu);
    log += std::string(line) + "\n";
  });
  ASSERT_TRUE(offered.ok()) << offered.error().Message();
  auto path = SocketPath(container);
  ASSERT_TRUE(path.ok());
  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto c = client::DialSocket(*path);
  ASSERT_TRUE(c.ok());
  // Any database name reaches the container; logins and rights are the database's.
  EXPECT_EQ(CodeOf(c->Authenticate(Soon(), "", "root", "yanlis").error()),
            grpc::StatusCode::UNAUTHENTICATED);
  auto s = c->Authenticate(Soon(), "", "okur", "gizli-parola");
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_FALSE(s->Exec(Soon(), "from('orders').limit(1)", {}).error);
  EXPECT_EQ(errcode::Of(s->Exec(Soon(), "from('orders').insert_one({id: 5, code: 'x'})", {}).error),
            "permission_denied");
  (*offered).reset();
  EXPECT_NE(::stat(path->c_str(), &st), 0) << "the socket goes with the server";
  // The log names the container, whatever name the login gave.
  EXPECT_NE(log.find("login: user okur db shop from local"), std::string::npos) << log;

  // A container directory others can enter is refused.
  ASSERT_EQ(::chmod(container.c_str(), 0750), 0);
  auto open = OfferContainer(**db, container);
  EXPECT_FALSE(open.ok());
  ASSERT_EQ(::chmod(container.c_str(), 0700), 0);
  // A socket left by a process that died is replaced.
  {
    auto first = OfferContainer(**db, container);
    ASSERT_TRUE(first.ok());
    const int fd = ::open(path->c_str(), O_RDONLY);  // still there after a crash: simulate
    if (fd >= 0) ::close(fd);
  }
  const int s_fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path->c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(::bind(s_fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(s_fd);
  auto second = OfferContainer(**db, container);
  EXPECT_TRUE(second.ok()) << second.error().Message();
  EXPECT_TRUE((*db)->Close().ok());
}

TEST_F(ServerTest, LocalAdministrationIsTheSocketsAloneAndNeedsAdminOnEverySchema) {
  Start({}, /*socket=*/true);
  using client::LocalAdmin;
  auto write_into = [](std::string& out) {
    return [&out](std::string_view b) {
      out.append(b);
      return Status();
    };
  };
  // The code of a call that must fail ("" when it did not).
  auto code = [](const auto& outcome) {
    return outcome.ok() ? std::string("(succeeded)") : errcode::Of(outcome.error());
  };
  auto rpc = [](const auto& outcome) {
    return outcome.ok() ? grpc::StatusCode::OK : CodeOf(outcome.error());
  };
  // The network port has no such service, whoever asks.
  client::Client tls = Dial();
  const client::Session tls_root = Login(tls, "root", "root-parola");
  EXPECT_EQ(rpc(LocalAdmin::Info(tls_root, Soon())), grpc::StatusCode::UNIMPLEMENTED);
  std::string bytes;
  EXPECT_EQ(rpc(LocalAdmin::Backup(tls_root, Soon(), "yedek-parolasi-uzun", write_into(bytes))),
            grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_TRUE(bytes.empty());

  auto sock = client::DialSocket(*SocketPath(root_ + "/data/shop.kovc"));
  ASSERT_TRUE(sock.ok());
  // A user without admin on '*' is refused each call, with the engine's code.
  const client::Session reader = Login(*sock, "okur");
  EXPECT_EQ(code(LocalAdmin::Info(reader, Soon())), "permission_denied");
  EXPECT_EQ(code(LocalAdmin::Backup(reader, Soon(), "yedek-parolasi-uzun", write_into(bytes))),
            "permission_denied");
  EXPECT_EQ(code(LocalAdmin::ChangeKey(reader, Soon(), false, "yeni-parola-uzun")),
            "permission_denied");
  EXPECT_TRUE(bytes.empty());

  const client::Session root = Login(*sock, "root", "root-parola");
  ASSERT_FALSE(root.Exec(Soon(), "from('orders').insert_one({id: 1, code: 'a'})", {}).error);
  auto info = LocalAdmin::Info(root, Soon());
  ASSERT_TRUE(info.ok()) << info.error().Message();
  EXPECT_EQ(info->path(), root_ + "/data/shop.kovc");
  ASSERT_EQ(info->schemas_size(), 1);
  EXPECT_EQ(info->schemas(0).name(), "orders");
  EXPECT_EQ(info->schemas(0).rows(), 1u);
  EXPECT_EQ(info->users(), 3);
  Status st = LocalAdmin::Backup(root, Soon(), "yedek-parolasi-uzun", write_into(bytes));
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_TRUE(bytes.starts_with(std::string_view("KOVRAZ\0\1", 8))) << bytes.substr(0, 16);
  // A plain container has no key to change; the refusal is the engine's.
  EXPECT_FALSE(LocalAdmin::ChangeKey(root, Soon(), false, "yeni-parola-uzun").ok());
  std::lock_guard lock(log_mu_);
  EXPECT_NE(log_.find("take backups refused (not admin on '*'): user okur"), std::string::npos)
      << log_;
  EXPECT_NE(log_.find("backup by root done"), std::string::npos) << log_;
}

TEST_F(ServerTest, ABackupWhoseReaderStopsIsDroppedAndCheckpointsGoOn) {
  Limits l;
  l.send_timeout = std::chrono::seconds(1);
  l.piece_bytes = 16 << 10;
  Start(l, /*socket=*/true);
  {
    // About 3 MiB that compression cannot shrink much, more than the transport buffers hold.
    kovra::DB& db = Embedded();
    ASSERT_FALSE(db.Exec({}, "create_schema('noise').fields({id: {type: int64, primary_key: "
                             "true}, pad: {type: text}}).commit()")
                     .error);
    std::mt19937_64 rng(7);
    std::string script = "from('noise').insert_many([";
    for (int i = 0; i < 3000; ++i) {
      std::string pad(1024, ' ');
      for (char& c : pad) c = static_cast<char>('a' + rng() % 26);
      script += (i ? ", " : "") + std::string("{id: ") + std::to_string(i) + ", pad: '" + pad + "'}";
    }
    RunOutcome r = db.Exec({}, script + "])");
    ASSERT_FALSE(r.error) << r.error.Message();
  }
  // A reader with a small window that takes one chunk and then nothing.
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, 64 << 10);
  auto channel = grpc::CreateCustomChannel("unix:" + *SocketPath(root_ + "/data/shop.kovc"),
                                           grpc::InsecureChannelCredentials(), args);
  auto stub = kovra::v1::Kovra::NewStub(channel);
  const std::string token = RawLogin(*stub, "root", "root-parola");
  auto local = kovra::local::v1::LocalAdmin::NewStub(channel);
  grpc::ClientContext cc;
  cc.AddMetadata("authorization", "Bearer " + token);
  kovra::local::v1::BackupRequest req;
  req.set_passphrase("yedek-parolasi-uzun");
  auto reader = local->Backup(&cc, req);
  kovra::local::v1::BackupChunk chunk;
  ASSERT_TRUE(reader->Read(&chunk));
  // Past the send timeout the backup has ended, so the checkpoints it held back run again.
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  EXPECT_NE(Log().find("dropped a client that stopped reading"), std::string::npos) << Log();
  std::atomic<bool> done{false};
  std::thread checkpoint([&] {
    EXPECT_TRUE(Embedded().Checkpoint().ok());
    done = true;
  });
  for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(done) << "a checkpoint still waits for the stalled backup";
  cc.TryCancel();
  while (reader->Read(&chunk)) {
  }
  EXPECT_FALSE(reader->Finish().ok());
  checkpoint.join();
}

}  // namespace
}  // namespace kovra::server

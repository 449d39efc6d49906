#pragma once
// A test-only Kovra server: the generated service with canned answers that the real server
// (kovra/server) never gives (pieces out of order, a negative index, an endless stream), for the
// client's edge cases, behind TLS with certificates made by the openssl command at test time.

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kovra/v1/kovra.grpc.pb.h"

namespace kovra::client::testing {

// PEM files of a test PKI in a temporary directory.
struct Pki {
  std::string dir;
  std::string Path(const std::string& name) const { return dir + "/" + name; }
  static const Pki& Get();  // made once per process
};

std::string ReadAll(const std::string& path);

// The fake engine behind the service; scripts name canned behaviours.
class FakeKovra final : public kovra::v1::Kovra::Service {
 public:
  std::chrono::seconds ttl{3600};  // under mu
  // When set (under mu), the expiry every login reports and the creation time every user reports.
  std::optional<int64_t> expiresUnix;
  std::optional<int64_t> createdUnix;
  // How many answers the script "flood" sent: one row of 1 MiB each, until the call ends.
  std::atomic<int64_t> floodAnswers{0};
  std::atomic<int> execCalls{0};
  std::mutex mu;
  // Under mu: the handlers run on gRPC's threads.
  std::multimap<std::string, std::string> lastMetadata;  // of the last call
  std::set<std::string> execPeers;  // the client addresses Exec calls came from
  bool authenticateHadAuthorization = false;

  grpc::Status Authenticate(grpc::ServerContext*, const kovra::v1::AuthenticateRequest*,
                            kovra::v1::AuthenticateResponse*) override;
  grpc::Status Exec(grpc::ServerContext*, const kovra::v1::ExecRequest*,
                    grpc::ServerWriter<kovra::v1::ExecResponse>*) override;
  grpc::Status Logout(grpc::ServerContext*, const kovra::v1::LogoutRequest*,
                      kovra::v1::LogoutResponse*) override;
  grpc::Status ListSchemas(grpc::ServerContext*, const kovra::v1::ListSchemasRequest*,
                           kovra::v1::ListSchemasResponse*) override;
  grpc::Status CreateUser(grpc::ServerContext*, const kovra::v1::CreateUserRequest*,
                          kovra::v1::AdminResponse*) override;
  grpc::Status SetPassword(grpc::ServerContext*, const kovra::v1::SetPasswordRequest*,
                           kovra::v1::AdminResponse*) override;
  grpc::Status DropUser(grpc::ServerContext*, const kovra::v1::DropUserRequest*,
                        kovra::v1::AdminResponse*) override;
  grpc::Status Grant(grpc::ServerContext*, const kovra::v1::GrantRequest*,
                     kovra::v1::AdminResponse*) override;
  grpc::Status Revoke(grpc::ServerContext*, const kovra::v1::RevokeRequest*,
                      kovra::v1::AdminResponse*) override;
  grpc::Status ListUsers(grpc::ServerContext*, const kovra::v1::ListUsersRequest*,
                         kovra::v1::ListUsersResponse*) override;

 private:
  struct User {
    std::string password;
    int64_t created = 0;
    std::vector<std::pair<std::string, std::string>> grants;
  };
  struct Token {
    std::string user;
    std::chrono::system_clock::time_point expires;
  };
  // Unauthenticated unless the bearer token is known and not expired.
  grpc::Status Check(grpc::ServerContext* ctx, std::string* user = nullptr);
  std::map<std::string, User> users_{{"ayse", {"gizli", 1700000000, {{"shop", "admin"}}}}};
  std::map<std::string, Token> tokens_;
  int next_ = 0;
};

// The fake service served on a free loopback port with the given server certificate.
struct TestServer {
  FakeKovra service;
  std::unique_ptr<grpc::Server> server;
  int port = 0;
  explicit TestServer(const std::string& certName = "server");
  ~TestServer();
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port); }
};

// A status carrying an ErrorInfo detail, as the engine's server sends coded errors.
grpc::Status CodedStatus(grpc::StatusCode code, const std::string& msg, const std::string& domain,
                         const std::string& reason);

}  // namespace kovra::client::testing

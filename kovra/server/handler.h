#pragma once
// The server's methods over decoded requests, apart from the RPC transport: the transport
// adapter (service.cpp) and the fuzz harness call the same code.
//
// Threads: every method may run on many threads at once; sessions, throttles and the count of
// running statements are each behind their own lock or atomic.

#include <grpcpp/support/status.h>

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "kovra/server/server.h"
#include "kovra/server/throttle.h"
#include "kovra/local/v1/admin.pb.h"
#include "kovra/v1/kovra.pb.h"

namespace kovra::server {

// What the handler knows of one call besides its request.
struct Call {
  std::string peer;    // the client's address without its port ("" for a Unix socket)
  std::string bearer;  // the "authorization" metadata, when given
  std::optional<std::chrono::system_clock::time_point> deadline;  // the client's
  std::function<void()> cancel;     // ends the call from another thread; nullptr: cannot
};

// Where Exec sends its answer, piece by piece, each the bytes of an ExecResponse (answer.h);
// `last` marks the piece that ends the answer. Write blocks while the client is not reading
// and gives false once the call is over.
class AnswerSink {
 public:
  virtual ~AnswerSink() = default;
  virtual bool Write(std::string_view piece, bool last) = 0;
};

// Where a backup goes, chunk by chunk; Write blocks like AnswerSink's.
class ChunkSink {
 public:
  virtual ~ChunkSink() = default;
  virtual bool Write(const kovra::local::v1::BackupChunk& chunk) = 0;
};

class Handler {
 public:
  // `fixed_database`: when not empty, every login goes to that database (a container's socket).
  Handler(Databases& dbs, Limits limits, LogFn log, std::string fixed_database = "");
  ~Handler();
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  grpc::Status Authenticate(const Call& call, const kovra::v1::AuthenticateRequest& req,
                            kovra::v1::AuthenticateResponse* resp);
  grpc::Status Exec(const Call& call, const kovra::v1::ExecRequest& req, AnswerSink& out);
  grpc::Status Logout(const Call& call);
  grpc::Status ListSchemas(const Call& call, kovra::v1::ListSchemasResponse* resp);
  grpc::Status CreateUser(const Call& call, const kovra::v1::CreateUserRequest& req);
  grpc::Status SetPassword(const Call& call, const kovra::v1::SetPasswordRequest& req);
  grpc::Status DropUser(const Call& call, const kovra::v1::DropUserRequest& req);
  grpc::Status Grant(const Call& call, const kovra::v1::GrantRequest& req);
  grpc::Status Revoke(const Call& call, const kovra::v1::RevokeRequest& req);
  grpc::Status ListUsers(const Call& call, kovra::v1::ListUsersResponse* resp);

  // The administration of a container's own socket (LocalAdmin), with admin on "*". A backup
  // streams while commits go on, and counts as a running statement.
  grpc::Status Backup(const Call& call, const kovra::local::v1::BackupRequest& req,
                      ChunkSink& out);
  grpc::Status Info(const Call& call, kovra::local::v1::InfoResponse* resp);
  // A key put into the keychain goes into `keys` (set by the holder; none: refused).
  grpc::Status ChangeKey(const Call& call, const kovra::local::v1::ChangeKeyRequest& req);
  void SetKeychain(kovra::Keychain* keys) { keys_ = keys; }

  // Ends the scripts that run (between their statements) and refuses new calls: for a stop
  // whose grace has run out.
  void CancelAll();
  // Live sessions (tests).
  size_t Sessions();

 private:
  struct Session {
    std::string database;
    kovra::DB* db = nullptr;
    std::string user;
    std::string password_hash;  // as at login: a changed password or dropped user ends it
    std::chrono::system_clock::time_point expires;
  };
  // The session of the call's bearer token, or Unauthenticated.
  grpc::Status Check(const Call& call, Session* out);
  grpc::Status CheckAdmin(const Call& call, Session* out, std::string_view what);
  void Log(std::string_view line);
  // Cancels calls whose client stopped reading (send deadlines past).
  void Watch(std::stop_token stop);
  // A call registered for cancelling and for the send deadline while it lives.
  class Registered;

  Databases& dbs_;
  const Limits limits_;
  const LogFn log_;
  const std::string fixed_database_;
  Throttle throttle_;

  std::mutex sessions_mu_;
  std::map<std::string, Session> sessions_;  // by the token's digest, never the token

  std::atomic<int> running_{0};
  std::atomic<bool> cancelled_all_{false};
  std::mutex calls_mu_;
  uint64_t next_call_ = 0;
  struct Running {
    std::stop_source stop;
    std::function<void()> cancel;
    std::optional<std::chrono::steady_clock::time_point> send_deadline;
  };
  std::map<uint64_t, Running> calls_;
  kovra::Keychain* keys_ = nullptr;
  std::jthread watcher_;
};

}  // namespace kovra::server

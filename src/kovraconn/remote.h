#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "kovra/client/client.h"
#include "kovraconn/handle.h"

namespace tavik::kovraconn {

// One logged-in connection to a database server, shared by every script connection with the
// same address, database, user, client certificate and password.
class RemoteConn final : public Conn {
 public:
  RemoteConn(kovra::client::Client client, std::string database, std::string user,
             std::string password)
      : client_(std::move(client)),
        database_(std::move(database)),
        user_(std::move(user)),
        password_(std::move(password)) {}

  // The current session, renewed when 30 seconds or less remain, or a new one when forced.
  base::Result<kovra::client::Session> SessionFor(bool force);
  // Answers always come with their rows: a read's typed rows packed when `answers` asks so,
  // else as texts and typed cells.
  kovra::RunOutcome Exec(const kovra::Context& ctx, std::string_view script,
                         const std::vector<kovra::Param>& params, kovra::Answers answers) override;
  base::Result<std::vector<std::string>> Schemas() override;
  // Logs the session out and closes the RPC connection; errors are dropped.
  void Close();
  // How many logins reached the server (tests).
  int64_t Logins() const { return logins_; }

 private:
  std::mutex mu_;
  kovra::client::Client client_;
  std::optional<kovra::client::Session> session_;
  const std::string database_;
  const std::string user_;
  const std::string password_;
  std::atomic<int64_t> logins_{0};
};

// What a remote login needs; the file paths are absolute.
struct RemoteRequest {
  kovra::client::Config cfg;
  std::string database;
  std::string user;
  std::string password;
};

// The cached connection for the request's key, dialled and logged in when the cache has none.
// Errors are the final script messages.
base::Result<std::shared_ptr<RemoteConn>> OpenRemote(const RemoteRequest& req);

// The number of remote connections the cache holds (tests).
size_t CachedRemotes();

// An RPC failure as its status message alone; any other error unchanged.
base::Error RemoteText(const base::Error& err);

}  // namespace tavik::kovraconn

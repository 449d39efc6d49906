#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"
#include "kovra/client/result.h"

namespace grpc {
class Channel;
}
namespace kovra::v1 {
class Kovra_Stub;
}

namespace kovra::client {

using tavik::base::Error;
using tavik::base::Status;
template <class T>
using Outcome = tavik::base::Result<T>;
using Clock = std::chrono::system_clock;

// What Dial needs: where the server is and which PEM files make the TLS credentials.
struct Config {
  std::string Addr;
  std::string CAFile;
  std::string CertFile;
  std::string KeyFile;
  std::string ServerName;  // empty: the host of Addr
  // Connections to the server, each opened at its first call; calls made at once from several
  // threads go out on separate ones (one connection's reads and writes are done one at a time).
  // 0: one per processor this process may run on, at most 8.
  int Connections = 0;
};

// A parsed database address; never holds a password.
struct Target {
  std::string Addr;
  std::string User;
  std::string Database;
  std::string CAFile;
  std::string CertFile;
  std::string KeyFile;
};

// kovra://[user@]host[:port]/database[?user=&ca=&cert=&key=]
Outcome<Target> ParseURL(std::string_view address);

// The per-call context: a deadline that bounds the call, a stop that cancels it (an Exec in
// flight fails as cancelled at once) and metadata the caller adds.
struct Context {
  std::optional<Clock::time_point> Deadline;
  std::vector<std::pair<std::string, std::string>> Metadata;
  std::stop_token Stop;
};

struct SchemaInfo {
  std::string Name;
  std::string Permission;
};

struct GrantInfo {
  std::string Schema;
  std::string Permission;
};

struct UserInfo {
  std::string Name;
  Clock::time_point CreatedAt;
  std::vector<GrantInfo> Grants;
};

// A script parameter as callers hand it over; the integer and float widths matter, since
// only some of them have a protocol form.
using Bytes = std::vector<uint8_t>;
using Arg =
    std::variant<std::monostate, int8_t, int16_t, int32_t, int64_t, uint8_t, uint16_t, uint32_t,
                 uint64_t, float, double, bool, std::string, Bytes, Clock::time_point>;

class Session;

// One RPC connection to a database server and the stub bound to it; owns it until Close.
class Client {
 public:
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  // Logs in to `database`; the RPC error comes back unchanged.
  Outcome<Session> Authenticate(const Context& ctx, std::string_view database,
                                std::string_view user, std::string_view password) const;
  Status Close();

 private:
  friend Outcome<Client> Dial(const Config& cfg);
  friend Outcome<Client> DialWithCA(const Config& cfg, const Outcome<std::string>& caFile);
  friend Outcome<Client> DialSocket(const std::string& path);
  friend class Session;
  friend struct ModuleBridge;
  friend struct LocalAdmin;
  struct State;
  explicit Client(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// Opens no connection yet: the first call connects, over TLS 1.3 trusting only the given CA.
Outcome<Client> Dial(const Config& cfg);

// The most memory the rows of one Exec answer may take (their text, typed cells and the lists
// that hold them): past it the call is cancelled and fails, since a hostile or mistaken server
// could otherwise stream rows until the process runs out of memory.
inline constexpr size_t kMaxAnswerBytes = size_t{256} << 20;

// A logged-in session: the token travels as bearer metadata with every call.
class Session {
 public:
  Clock::time_point Expires;

  // `answers`: kPacked gives a read's typed rows packed (StatementResult::Cells, as the embedded
  // engine gives them); any other form gives them as texts and typed cells (Rows, Values).
  RunOutcome Exec(const Context& ctx, std::string_view script, const std::vector<Arg>& args,
                  kovra::Answers answers = kovra::Answers::kRows) const;
  Status Logout(const Context& ctx) const;
  Outcome<std::vector<SchemaInfo>> Schemas(const Context& ctx) const;
  Outcome<std::vector<UserInfo>> Users(const Context& ctx) const;
  Status CreateUser(const Context& ctx, std::string_view user, std::string_view password) const;
  Status SetPassword(const Context& ctx, std::string_view user, std::string_view password) const;
  Status DropUser(const Context& ctx, std::string_view user) const;
  Status Grant(const Context& ctx, std::string_view user, std::string_view schema,
               std::string_view permission) const;
  Status Revoke(const Context& ctx, std::string_view user, std::string_view schema) const;

 private:
  friend class Client;
  friend struct ModuleBridge;
  friend struct LocalAdmin;
  Session(std::shared_ptr<Client::State> client, std::string token, Clock::time_point expires)
      : Expires(expires), client_(std::move(client)), token_(std::move(token)) {}
  std::shared_ptr<Client::State> client_;
  std::string token_;
};

}  // namespace kovra::client

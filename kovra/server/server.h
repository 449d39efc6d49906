#pragma once
// The Kovra database server: the ten methods of the remote protocol over open databases, served
// over TLS 1.3 to the network (`kovra serve`) and/or over an owner-only Unix socket beside a
// container's lock, for the `kovra` tools on the same machine.
//
// How a holder offers its container to the tools (the socket path is SocketPath(container)):
//   - `kovra serve` holds every container of its data directory: it starts one Server with its
//     TLS listener and, through Options::sockets, one socket per container it has opened
//     (the socket serves that container alone; see Options::sockets).
//   - `tavik serve` with an embedded container calls OfferContainer(db, path, options) once
//     it has opened it and keeps the returned Server until it closes the database (destroying
//     the Server stops it first, finishing calls in flight). No network port is opened.
// A tool then dials "unix:" + SocketPath(container) (kovra::client::DialSocket) and logs in
// with the database's own users: the socket's file mode keeps other system users out, and the
// logins and rights are those of the network. A socket also serves the local administration
// (kovra.local.v1.LocalAdmin: streamed backups, the container's figures, key changes, each for
// admin on "*"), which no network listener offers.
//
// Threads: every function may be called from any thread; the RPC framework runs the calls on
// its own threads. Errors are values; nothing here throws.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "kovra/kovra/db.h"

namespace kovra::server {

using tavik::base::Error;
using tavik::base::Status;
template <class T>
using Outcome = tavik::base::Result<T>;

// Where logins find their databases, by the name in the address (kovra://host/shop).
class Databases {
 public:
  virtual ~Databases() = default;
  // The open database of that name, or an error whose message may reach the client (a
  // not_found coded error for an unknown name). The pointer stays valid while the Databases
  // lives; implementations are thread-safe.
  virtual Outcome<kovra::DB*> Find(std::string_view name) = 0;
};

// The bounds a server on a network keeps; every limit is per server process.
struct Limits {
  std::chrono::seconds session_ttl{3600};  // a token's life; clients log in again before it ends
  size_t max_sessions = 10000;              // live tokens; the oldest expired go first
  size_t max_message_bytes = 4 << 20;       // a request's size (the script and its arguments)
  size_t max_rows = 1000000;                // rows of one statement's answer
  size_t piece_bytes = 1 << 20;             // an answer is sent in pieces of about this size
  int max_concurrent = 64;                  // statements running at once; more are refused
  std::chrono::seconds statement_timeout{60};  // a script's time; the client's deadline may cut it
  std::chrono::seconds send_timeout{30};   // a client that stops reading is dropped after this
  int max_login_failures = 5;              // per address and per user, within the window
  std::chrono::seconds login_window{60};   // after that many failures, logins wait this long
};

// One line of the server's log (logins, refusals, errors); never holds a password or token.
using LogFn = std::function<void(std::string_view line)>;

struct Options {
  Limits limits;
  // host:port listeners served over TLS 1.3 only ("127.0.0.1:0" picks a free port).
  std::vector<std::string> listen;
  std::string cert_pem;  // the server's certificate chain, PEM
  std::string key_pem;   // its private key, PEM
  // Owner-only Unix sockets: each serves one database (its logins take that database whatever
  // name they give). The directory of each must exist; the socket file is made mode 0600 and
  // the directory must be mode 0700 (checked, never changed).
  struct Socket {
    std::string path;
    std::string database;  // the name given to Databases::Find
  };
  std::vector<Socket> sockets;
  // Where a socket's key change puts a key moved into the keychain (nullptr: such a change is
  // refused); must outlive the Server.
  kovra::Keychain* keys = nullptr;
  LogFn log;  // nullptr: no log
};

// A running server: the methods over `dbs` on every listener of Options.
class Server {
 public:
  // Binds every listener and starts serving; `dbs` must outlive the Server.
  static Outcome<std::unique_ptr<Server>> Start(Databases& dbs, Options opt);
  ~Server();  // Stop(5 s) when not stopped yet
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The ports bound for Options::listen, in order.
  const std::vector<int>& Ports() const;
  // Stops taking calls, lets the calls in flight finish within `grace`, then cancels the rest
  // and returns once no call runs. Idempotent.
  void Stop(std::chrono::milliseconds grace);
  // Blocks until Stop has finished.
  void Wait();

  struct Impl;

 private:
  friend Outcome<std::unique_ptr<Server>> OfferContainer(kovra::DB&, const std::string&,
                                                         struct Limits, LogFn, kovra::Keychain*);
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The socket path of a container: "kovra.sock" inside the container directory, beside its
// lock. Error when the path is too long for a Unix socket address.
Outcome<std::string> SocketPath(const std::string& container);

// A Databases of one open database, found under any name (a container's own socket).
class OneDatabase final : public Databases {
 public:
  explicit OneDatabase(kovra::DB& db) : db_(db) {}
  Outcome<kovra::DB*> Find(std::string_view) override { return &db_; }

 private:
  kovra::DB& db_;
};

// Serves one open container on its own socket (SocketPath(container)); what `tavik serve`
// calls for an embedded container. A stale socket file left by a process that died is
// replaced; the container's directory must be mode 0700. `db` (and `keys`, the keychain the
// container was opened with) must outlive the Server.
Outcome<std::unique_ptr<Server>> OfferContainer(kovra::DB& db, const std::string& container,
                                                Limits limits = {}, LogFn log = nullptr,
                                                kovra::Keychain* keys = nullptr);

}  // namespace kovra::server

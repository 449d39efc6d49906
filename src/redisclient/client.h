#pragma once

#include <chrono>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"
#include "redisclient/options.h"
#include "redisclient/reply.h"

namespace tavik::redisclient {

// One connection to a server, one command at a time under its lock; closed for good once a
// command leaves the stream in doubt. Safe to share between threads.
class Client {
  struct Key {
    explicit Key() = default;
  };

 public:
  // Made by Dial only.
  Client(Key, base::UniqueFd fd, std::string addr, std::chrono::milliseconds timeout);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  // Connects within the dial limit, then AUTH and SELECT as the options ask. A failure of
  // either closes the connection; the error never holds the password.
  static base::Result<std::shared_ptr<Client>> Dial(const Options& options);

  // Sends one command (its word first) and reads its reply within the command deadline. A
  // server error reply comes back as a ServerError and leaves the connection open; any other
  // failure closes it.
  base::Result<Reply> Do(std::span<const std::string_view> args);
  base::Result<Reply> Do(std::initializer_list<std::string_view> args) {
    return Do(std::span<const std::string_view>(args.begin(), args.size()));
  }

  // Closes the connection; the close error the first time, nothing afterwards.
  base::Status Close();
  bool IsClosed();
  const std::string& Addr() const { return addr_; }

  // Whether the connection is still as Dial left it: open, logged in as dialled, on the
  // dialled database, outside MULTI and WATCH, not subscribed or monitoring, no client
  // setting changed. Only such a connection may serve another caller.
  bool Reusable();
  // A cheap look at an idle connection, sending nothing: false when the server has closed it
  // or has sent bytes that no command asked for.
  bool IdleAlive();

 private:
  // Follows what one command did to the connection's state (`ok`: not a server error).
  void Track(std::span<const std::string_view> args, bool ok);
  base::Result<Reply> DoLocked(std::span<const std::string_view> args);
  base::Status WriteAll(std::string_view bytes);
  base::Result<size_t> ReadSome(char* buf, size_t cap);
  base::Status CloseLocked();

  std::mutex mu_;
  base::UniqueFd fd_;
  std::string addr_;
  std::chrono::milliseconds timeout_;
  std::chrono::steady_clock::time_point deadline_;
  ReplyReader reader_;
  std::string out_;  // the command being written, reused
  bool closed_ = false;
  bool changed_ = false;   // a command changed the login, database, protocol or client settings
  bool in_multi_ = false;  // MULTI sent, no EXEC or DISCARD yet
  bool watching_ = false;  // WATCH sent, not yet cleared
};

}  // namespace tavik::redisclient

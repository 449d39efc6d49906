#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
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

// One connection to a server; closed for good once a command leaves the stream in doubt. Safe
// to share between threads: commands of concurrent callers are pipelined (queued commands go
// out together in one write, replies are matched to their commands in the order sent), so each
// caller still sees its own commands sent and answered in order.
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
  // failure closes it and fails every command still waiting on it with that failure.
  base::Result<Reply> Do(std::span<const std::string_view> args);
  base::Result<Reply> Do(std::initializer_list<std::string_view> args) {
    return Do(std::span<const std::string_view>(args.begin(), args.size()));
  }

  // Closes the connection once no command is waiting on it; the close error the first time,
  // nothing afterwards.
  base::Status Close();
  bool IsClosed() const { return closed_.load(std::memory_order_acquire); }
  const std::string& Addr() const { return addr_; }

  // Whether the connection is still as Dial left it: open, logged in as dialled, on the
  // dialled database, outside MULTI and WATCH, not subscribed or monitoring, no client
  // setting changed. Only such a connection may serve another caller.
  bool Reusable();
  // A cheap look at an idle connection, sending nothing: false when the server has closed it
  // or has sent bytes that no command asked for. A connection in use counts as alive.
  bool IdleAlive();
  // Whether no command has been waiting on it for at least `d`.
  bool IdleFor(std::chrono::steady_clock::duration d);

 private:
  using Clock = std::chrono::steady_clock;
  struct Call;  // one command waiting for its reply

  // Follows what one command did to the connection's state (`ok`: not a server error).
  void Track(std::span<const std::string_view> args, bool ok);
  void Encode(std::span<const std::string_view> args);
  // Writes what is queued until nothing is left; the caller holds `lock`, released meanwhile.
  void FlushLocked(std::unique_lock<std::mutex>& lock, Clock::time_point deadline);
  // Reads replies in order and hands each to its command until `mine` has its own.
  void ReadLocked(std::unique_lock<std::mutex>& lock, Call& mine);
  // Closes for good: every waiting command fails with `err`.
  void BreakLocked(const base::Error& err);
  // Wakes a Close waiting for the connection to be left alone.
  void NotifyIfDrainedLocked();
  // Lets the descriptor go once it is closed and nobody is writing or reading on it.
  base::Status ReleaseFdLocked();
  base::Status WriteAll(std::string_view bytes, Clock::time_point deadline);
  base::Result<size_t> ReadSome(char* buf, size_t cap);

  std::mutex mu_;
  std::condition_variable drained_;  // no command waits any more: Close may go on
  base::UniqueFd fd_;
  std::string addr_;
  std::chrono::milliseconds timeout_;
  ReplyReader reader_;               // used by the one reader of the moment
  Clock::time_point read_deadline_;  // of the reply being read; the reader's alone
  std::deque<Call*> waiting_;        // commands queued or sent, in the order of their replies
  std::string out_;                  // commands queued for the next write
  std::string sending_;              // commands being written; the writer's alone
  Clock::time_point idle_since_;
  std::atomic<bool> closed_ = false;
  bool writing_ = false;   // a caller is writing what is queued
  bool reading_ = false;   // a caller is reading replies
  bool awaiting_ = false;  // a new reader: wait for the reply before the first read
  bool changed_ = false;   // a command changed the login, database, protocol or client settings
  bool in_multi_ = false;  // MULTI sent, no EXEC or DISCARD yet
  bool watching_ = false;  // WATCH sent, not yet cleared
};

}  // namespace tavik::redisclient

#pragma once
// Login throttling: failed logins are counted per client address and per user name within a
// window; past the limit further logins are refused until the window has passed. So guessing
// passwords is slow from one address and slow against one user from many.
//
// Threads: safe from any thread (one mutex).

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace kovra::server {

class Throttle {
 public:
  using Clock = std::chrono::steady_clock;
  Throttle(int max_failures, std::chrono::seconds window) : max_(max_failures), window_(window) {}

  // How long logins of this address or user must still wait; zero when they may go ahead.
  std::chrono::seconds Wait(std::string_view address, std::string_view user, Clock::time_point now);
  void Failed(std::string_view address, std::string_view user, Clock::time_point now);
  // A successful login clears the user's count and the address's.
  void Succeeded(std::string_view address, std::string_view user);

 private:
  struct Count {
    int failures = 0;
    Clock::time_point since;  // start of the window
  };
  std::chrono::seconds WaitFor(const std::map<std::string, Count, std::less<>>& m,
                               std::string_view key, Clock::time_point now) const;
  void Add(std::map<std::string, Count, std::less<>>& m, std::string_view key,
           Clock::time_point now);
  const int max_;
  const std::chrono::seconds window_;
  std::mutex mu_;
  std::map<std::string, Count, std::less<>> by_address_;
  std::map<std::string, Count, std::less<>> by_user_;
};

}  // namespace kovra::server

#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "http/cookies.h"
#include "runtime/context.h"
#include "runtime/object.h"
#include "runtime/value.h"

namespace tavik::websec {

// How one write of a session reaches Redis.
struct WriteSettings {
  int64_t max_retries = 3;
  int64_t retry_delay_ms = 3;
  bool last_write_wins = false;
  bool pessimistic = false;
};

// The settings of one session: its cookie, the record's lifetime and keys, how writes meet.
struct SessionConfig {
  SessionConfig();

  http::CookieOptions cookie;
  int64_t lifetime = 0;  // minutes; 0 or less: the cookie's lifetime
  std::string prefix = "tavik:session:";
  std::string strategy = "optimistic";
  int64_t max_retries = 3;
  int64_t retry_delay_ms = 3;
  int64_t lock_timeout = 3;  // seconds

  int64_t TTLSeconds() const;
  WriteSettings Defaults() const;
};

// One run's session: the values kept in Redis under the visitor's cookie. Concurrent requests
// of one visitor meet only in Redis (compare-and-set scripts and the lock key), so the state
// itself takes no lock.
class SessionState {
 public:
  SessionState();

  // Errors unless started, naming `member` ("session.get").
  base::Status Require(const runtime::Context& ctx, std::string_view member) const;
  // Starts the session. In a request that a static file may answer, the Redis read, the cookie
  // and the flash's ageing wait until the session is used or the answer is known not to be a
  // file (Response::Defer); Ready does them then.
  base::Status Start(const runtime::Context& ctx);
  base::Status Ready(const runtime::Context& ctx);
  // One command through the assigned redis instance.
  base::Result<runtime::Value> Do(const runtime::Context& ctx,
                                  const std::vector<std::string>& words) const;
  std::string CookieID(const runtime::Context& ctx) const;
  void SendCookie(const runtime::Context& ctx, std::string_view value, int64_t lifetime) const;
  base::Status Load(const runtime::Context& ctx);
  void Decode(std::string_view text);
  base::Result<std::string> Encode(const runtime::Context& ctx, int64_t version);
  // Applies `change` and stores the record, retrying as `w` says; the one way writes happen.
  base::Status Mutate(const runtime::Context& ctx, const WriteSettings& w,
                      const std::function<void()>& change);
  base::Result<bool> CompareAndSet(const runtime::Context& ctx, const std::string& record);
  base::Status Destroy(const runtime::Context& ctx);
  base::Status Regenerate(const runtime::Context& ctx, bool keep_data);
  base::Status Lock(const runtime::Context& ctx);
  void Unlock(const runtime::Context& ctx);
  // Ages every flash entry by one start; true when the flash held any entry.
  bool AgeFlash();

  std::string Key() const { return config.prefix + id; }
  std::string LockKey() const { return config.prefix + id + ":lock"; }

  SessionConfig config;
  runtime::Value redis;  // the `command` method of the assigned redis instance
  std::string redis_addr;
  bool started = false;
  std::string id;
  int64_t version = 0;
  bool record_found = false;  // the last Load found a record under `id`
  runtime::Ref<runtime::Object> data;
  runtime::Ref<runtime::Object> flash;
  int64_t created_at = 0;
  int64_t last_activity = 0;
  std::string lock_token;

 private:
  // The cookie and the flash's ageing of a started session.
  base::Status Opened(const runtime::Context& ctx);
  base::Status FreshID(const runtime::Context& ctx);
  // A fresh identifier unless the last Load found a record.
  base::Status IssueUnlessFound(const runtime::Context& ctx);
  bool pending_ = false;       // started, its Redis read and cookie not done yet
  bool pending_load_ = false;  // the identifier came from the cookie: its record is to be read
};

// The value of the first `name=value` pair of a Cookie header whose name is exactly `name`,
// blanks around both removed; "" when none.
std::string ReadCookie(std::string_view header, std::string_view name);
// Whether `id` has the shape of an identifier this layer makes: 32 lower-case hex digits.
bool WellFormedSessionID(std::string_view id);
std::string ReplyText(const runtime::Value& v);
runtime::Ref<runtime::Object> FlashEntry(runtime::Value v, int64_t age);
runtime::Ref<runtime::Object> CopyObject(const runtime::Object& o);

}  // namespace tavik::websec

/*
 * Runs scripts and schema listings on a database server through one shared session. Exec and
 * Schemas take a copy of the session from SessionFor, which logs in when none is usable, and make
 * their call outside the lock. A call refused as unauthenticated gets one forced login and one
 * retry; a second refusal goes back to the caller.
 */
#include "kovraconn/remote.h"

#include <chrono>

#include "kovra/client/rpc_status.h"

namespace tavik::kovraconn {

namespace client = kovra::client;

namespace {

constexpr auto kLoginTimeout = std::chrono::seconds(10);
constexpr auto kCallTimeout = std::chrono::seconds(30);
constexpr auto kRenewBefore = std::chrono::seconds(30);

client::Context Within(std::chrono::seconds d) {
  client::Context c;
  c.Deadline = client::Clock::now() + d;
  return c;
}

// Gives one argument per parameter, in order, because the script's placeholders count positions:
// were the second of three dropped, $3 would find no value.
std::vector<client::Arg> Args(const std::vector<kovra::Param>& params) {
  std::vector<client::Arg> out;
  out.reserve(params.size());
  for (const auto& p : params) {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
            out.emplace_back(client::Bytes(v));
          } else if constexpr (std::is_same_v<T, kovra::catalog::Instant>) {
            // The connector's own parameters are never instants; send null rather than guess.
            out.emplace_back(std::monostate{});
          } else {
            out.emplace_back(v);
          }
        },
        p);
  }
  return out;
}

bool Unauthenticated(const base::Error& err) {
  return client::CodeOf(err) == grpc::StatusCode::UNAUTHENTICATED;
}

}  // namespace

base::Error RemoteText(const base::Error& err) {
  if (const auto* st = err.As<client::RpcStatus>(); st && st->code != grpc::StatusCode::OK) {
    return base::Error(st->message);
  }
  return err;
}

base::Result<client::Session> RemoteConn::SessionFor(bool force) {
  // Held through the login, so unforced callers that find the session stale wait and then share
  // the new one.
  std::lock_guard lock(mu_);
  // Compared without a difference, which an expiry far in the past would overflow.
  if (!force && session_ && session_->Expires > client::Clock::now() + kRenewBefore) {
    // With 31 seconds left the session is reused; with exactly 30 it is not, and a login follows.
    return *session_;
  }
  logins_.fetch_add(1);
  auto s = client_.Authenticate(Within(kLoginTimeout), database_, user_, password_);
  if (!s) return s.error();
  session_ = *s;
  return *s;
}

kovra::RunOutcome RemoteConn::Exec(const kovra::Context&, std::string_view script,
                                   const std::vector<kovra::Param>& params,
                                   kovra::Answers answers) {
  // Rows come over the wire whole: a write's rows kept for later are simply packed.
  if (answers == kovra::Answers::kLater) answers = kovra::Answers::kPacked;
  auto s = SessionFor(false);
  if (!s) return kovra::RunOutcome{{}, s.error()};
  // The deadline is a fixed moment, so a retry gets what is left of it: after a 12 second first
  // try and a 3 second login, 15 seconds.
  const client::Context call = Within(kCallTimeout);
  const auto args = Args(params);
  kovra::RunOutcome out = s->Exec(call, script, args, answers);
  if (!Unauthenticated(out.error)) return out;
  // Forced, because the refused session can still look unexpired here and would be returned again.
  s = SessionFor(true);
  if (!s) return kovra::RunOutcome{{}, s.error()};
  return s->Exec(call, script, args, answers);
}

base::Result<std::vector<std::string>> RemoteConn::Schemas() {
  auto s = SessionFor(false);
  if (!s) return s.error();
  const client::Context call = Within(kCallTimeout);
  auto list = s->Schemas(call);
  if (!list && Unauthenticated(list.error())) {
    s = SessionFor(true);
    if (!s) return s.error();
    list = s->Schemas(call);
  }
  if (!list) return list.error();
  std::vector<std::string> names;
  for (const auto& info : *list) names.push_back(info.Name);
  return names;
}

void RemoteConn::Close() {
  std::lock_guard lock(mu_);
  // Logging out needs the connection, so it comes before the client is closed.
  if (session_) (void)session_->Logout(Within(kLoginTimeout));
  session_.reset();
  (void)client_.Close();
}

}  // namespace tavik::kovraconn

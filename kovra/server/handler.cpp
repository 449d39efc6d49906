/*
 * Answers the server's calls on top of the embedded engine. Authenticate checks a password and
 * stores a session under a digest of its token; each other request goes through Check, directly or
 * by CheckAdmin, to turn the bearer token back into a user and database. Exec and Backup also take
 * one of a limited number of running slots and enter themselves in calls_ through Registered, so
 * that CancelAll and the watcher thread can stop them. sessions_mu_ guards the sessions and
 * calls_mu_ the running calls; no method here holds both at once.
 */
#include "kovra/server/handler.h"

#include "base/format.h"
#include "crypto/codec.h"
#include "crypto/digest.h"
#include "crypto/random.h"
#include "crypto/secure.h"
#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"
#include "kovra/catalog/errcode.h"
#include "kovra/kovra/context.h"
#include "kovra/kovra/keys_source.h"
#include "kovra/pb/value.h"
#include "kovra/server/answer.h"

namespace kovra::server {

using tavik::base::Sprintf;
using SysClock = std::chrono::system_clock;
using Steady = std::chrono::steady_clock;

namespace {

constexpr std::string_view kBearer = "Bearer ";

// A status that carries the engine's error code as an ErrorInfo of domain "kovra", so clients
// turn it back into the same coded error the embedded engine gives.
grpc::Status Coded(grpc::StatusCode code, const std::string& message, std::string_view reason) {
  google::rpc::Status st;
  st.set_code(code);
  st.set_message(message);
  google::rpc::ErrorInfo info;
  info.set_domain("kovra");
  info.set_reason(std::string(reason));
  st.add_details()->PackFrom(info);
  return grpc::Status(code, message, st.SerializeAsString());
}

// The engine's error as a status: coded errors keep their code, others their text.
grpc::Status FromEngine(const tavik::base::Error& err) {
  const std::string code = kovra::ErrorCode(err);
  const std::string& msg = err.Message();
  if (code == errcode::kNotFound) return Coded(grpc::StatusCode::NOT_FOUND, msg, code);
  if (code == errcode::kSchemaExists || code == errcode::kUniqueViolation) {
    return Coded(grpc::StatusCode::ALREADY_EXISTS, msg, code);
  }
  if (code == errcode::kCheckFailed) return Coded(grpc::StatusCode::FAILED_PRECONDITION, msg, code);
  if (code == errcode::kPermissionDenied) {
    return Coded(grpc::StatusCode::PERMISSION_DENIED, msg, code);
  }
  if (!code.empty()) return Coded(grpc::StatusCode::UNKNOWN, msg, code);
  if (storage::Is(err, kovra::ErrDeadlineExceeded())) {
    return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, msg);
  }
  if (storage::Is(err, kovra::ErrCanceled())) return grpc::Status(grpc::StatusCode::CANCELLED, msg);
  if (storage::Is(err, kovra::ErrClosed)) return grpc::Status(grpc::StatusCode::UNAVAILABLE, msg);
  return grpc::Status(grpc::StatusCode::UNKNOWN, msg);
}

grpc::Status Unauthenticated() {
  return grpc::Status(grpc::StatusCode::UNAUTHENTICATED,
                      "kovra: the session has ended or is unknown; log in again");
}

// Sessions are kept by a digest of the token: the table never holds a token, and a lookup's
// timing tells nothing about tokens that exist.
std::string Digest(std::string_view token) {
  const tavik::crypto::Sha256Digest d = tavik::crypto::Sha256Of(token);
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

// 32 random bytes, sent as 64 hex digits.
std::string NewToken() { return tavik::crypto::LowerHex(tavik::crypto::MustRandomBytes(32)); }

// Names in log lines are cut and kept printable: a client chooses them.
std::string Printable(std::string_view s) {
  std::string out;
  for (char c : s.substr(0, 64)) {
    out.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c);
  }
  return out;
}

int64_t Unix(SysClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

// The watcher thread starts while the handler is still being built. Members are built in the order
// of their declaration, so watcher_ must stay declared after whatever Watch uses.
Handler::Handler(Databases& dbs, Limits limits, LogFn log, std::string fixed_database)
    : dbs_(dbs),
      limits_(limits),
      log_(std::move(log)),
      fixed_database_(std::move(fixed_database)),
      throttle_(limits.max_login_failures, limits.login_window),
      watcher_([this](std::stop_token st) { Watch(st); }) {}

Handler::~Handler() {
  // The thread works on this object, so it has to end before the members go. The stop request also
  // wakes it from its wait.
  watcher_.request_stop();
  watcher_.join();
}

void Handler::Log(std::string_view line) {
  if (log_) log_(line);
}

// Looks over the running calls about every 200 ms and drops those whose current send has passed
// its deadline. A stalled client is therefore noticed up to about 200 ms late.
void Handler::Watch(std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  while (!stop.stop_requested()) {
    {
      std::unique_lock l(m);
      // The predicate is always false, so the wait ends only by the timeout or a stop request.
      cv.wait_for(l, stop, std::chrono::milliseconds(200), [] { return false; });
    }
    const auto now = Steady::now();
    std::lock_guard lock(calls_mu_);
    for (auto& [id, c] : calls_) {
      if (c.send_deadline && now >= *c.send_deadline && c.cancel) {
        // Cleared first, so later rounds do not cancel and log the same send again. The call
        // itself ends when its write returns and Send reports false.
        c.send_deadline.reset();
        c.stop.request_stop();
        c.cancel();
        Log("dropped a client that stopped reading its answer");
      }
    }
  }
}

void Handler::CancelAll() {
  // Set before the calls are stopped, so that Check turns away requests arriving from now on.
  cancelled_all_ = true;
  std::lock_guard lock(calls_mu_);
  for (auto& [id, c] : calls_) {
    c.stop.request_stop();
    // Runs with calls_mu_ held, so a cancel function must not wait for a call to finish: the call
    // needs the same mutex to leave calls_.
    if (c.cancel) c.cancel();
  }
}

size_t Handler::Sessions() {
  std::lock_guard lock(sessions_mu_);
  return sessions_.size();
}

// Throttle, database, password, session: each step runs only if the one before passed. A set
// fixed_database_ overrides the name the client sent.
grpc::Status Handler::Authenticate(const Call& call, const kovra::v1::AuthenticateRequest& req,
                                   kovra::v1::AuthenticateResponse* resp) {
  const std::string& name = fixed_database_.empty() ? req.database() : fixed_database_;
  const std::string who = Sprintf("user %s db %s from %s", Printable(req.user()), Printable(name),
                                  call.peer.empty() ? "local" : call.peer);
  // Asked before the database is looked up, so a client still waiting out its failures causes no
  // password check.
  if (const auto wait = throttle_.Wait(call.peer, req.user(), Steady::now()); wait.count() > 0) {
    Log("login refused (too many failures): " + who);
    return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                        Sprintf("kovra: too many failed logins; try again in %d seconds",
                                static_cast<int64_t>(wait.count())));
  }
  auto db = dbs_.Find(name);
  if (!db) {
    Log("login refused (" + db.error().Message() + "): " + who);
    return FromEngine(db.error());
  }
  auto ok = (*db)->VerifyUser(req.user(), req.password());
  // An engine error and a wrong password look the same to the client and both count as a failed
  // login; only the log tells them apart.
  if (!ok || !*ok) {
    throttle_.Failed(call.peer, req.user(), Steady::now());
    if (!ok) Log("login error (" + ok.error().Message() + "): " + who);
    Log("login refused (wrong user or password): " + who);
    return grpc::Status(grpc::StatusCode::UNAUTHENTICATED,
                        "kovra: kullanici adi ya da parola yanlis");
  }
  // Kept in the session so that Check can tell when the password has changed since.
  auto hash = (*db)->UserHash(req.user());
  if (!hash) return FromEngine(hash.error());
  throttle_.Succeeded(call.peer, req.user());

  const auto expires = SysClock::now() + limits_.session_ttl;
  const std::string token = NewToken();
  {
    std::lock_guard lock(sessions_mu_);
    // Expired sessions are swept only when the table is full. With a limit of 100 and 3 expired
    // among 100, the sweep leaves 97 and the login goes on; with none expired it is refused. The
    // lock is held from the count to the insert, so parallel logins cannot pass the limit
    // together.
    if (sessions_.size() >= limits_.max_sessions) {
      const auto now = SysClock::now();
      std::erase_if(sessions_, [&](const auto& kv) { return now >= kv.second.expires; });
    }
    if (sessions_.size() >= limits_.max_sessions) {
      Log("login refused (session limit reached): " + who);
      return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                          "kovra: the server has too many open sessions; try again later");
    }
    sessions_[Digest(token)] = Session{name, *db, req.user(), *hash, expires};
  }
  Log("login: " + who);
  resp->set_token(token);
  resp->set_expires_unix(Unix(expires));
  return grpc::Status::OK;
}

// Fills `out` with a copy of the session, so the caller works on it without the lock and a logout
// meanwhile does not touch it. `out` counts only when the status is OK.
grpc::Status Handler::Check(const Call& call, Session* out) {
  if (cancelled_all_) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "kovra: server stopping");
  std::string_view auth = call.bearer;
  if (!auth.starts_with(kBearer)) return Unauthenticated();
  auth.remove_prefix(kBearer.size());
  const std::string key = Digest(auth);
  {
    std::lock_guard lock(sessions_mu_);
    auto it = sessions_.find(key);
    if (it == sessions_.end()) return Unauthenticated();
    // A session ends at its expiry second, not after it, and is removed when next used.
    if (SysClock::now() >= it->second.expires) {
      sessions_.erase(it);
      return Unauthenticated();
    }
    *out = it->second;
  }
  // A password changed or a user dropped since the login ends its sessions.
  auto hash = out->db->UserHash(out->user);
  if (!hash || *hash != out->password_hash) {
    std::lock_guard lock(sessions_mu_);
    sessions_.erase(key);
    return Unauthenticated();
  }
  return grpc::Status::OK;
}

grpc::Status Handler::Logout(const Call& call) {
  Session s;
  if (auto st = Check(call, &s); !st.ok()) return st;
  std::lock_guard lock(sessions_mu_);
  // Check has already seen the "Bearer " prefix, so the substr is in range and gives the same key.
  // A session that has already ended is answered with UNAUTHENTICATED.
  sessions_.erase(Digest(std::string_view(call.bearer).substr(kBearer.size())));
  return grpc::Status::OK;
}

// A running call: cancelled by CancelAll and by the watcher when a send outlives its deadline,
// with a context that ends at the statement time limit and the client's deadline.
class Handler::Registered {
 public:
  // `timed`: the statement time limit applies (a backup's length is the database's size).
  Registered(Handler& h, const Call& call, bool timed = true) : h_(h) {
    {
      std::lock_guard lock(h_.calls_mu_);
      id_ = ++h_.next_call_;
      Running& r = h_.calls_[id_];
      r.cancel = call.cancel;
      // The token comes from the entry's own stop source, so a request_stop by the watcher or
      // CancelAll reaches the engine through ctx.
      ctx.stop = r.stop.get_token();
    }
    if (timed) ctx = ctx.WithTimeout(h_.limits_.statement_timeout);
    if (call.deadline) {
      // The client's deadline is wall-clock time and is turned into time left: a deadline of
      // 12:00:05 seen at 12:00:02 gives 3 seconds. It applies to untimed calls too.
      const auto left = *call.deadline - SysClock::now();
      ctx = ctx.WithTimeout(std::chrono::duration_cast<Steady::duration>(left));
    }
  }
  ~Registered() {
    // Once the entry is gone under the lock, neither CancelAll nor the watcher can call `cancel`
    // any more, so what it refers to need only outlive this object.
    std::lock_guard lock(h_.calls_mu_);
    h_.calls_.erase(id_);
  }
  Registered(const Registered&) = delete;
  Registered& operator=(const Registered&) = delete;

  // Sends through `write`; while it waits on the client, the watcher may drop the call. False
  // once the call is over.
  template <class Write>
  bool Send(Write write) {
    {
      std::lock_guard lock(h_.calls_mu_);
      // The lock is let go before the write. Held through it, a stalled client would block the
      // watcher that is meant to drop it. The entry exists as long as this object, so the lookup
      // does not create one.
      h_.calls_[id_].send_deadline = Steady::now() + h_.limits_.send_timeout;
    }
    // A write to a call the client has ended fails by itself: asked first, the synchronous
    // server's IsCancelled polls the completion queue, a system call or more per piece.
    const bool ok = write();
    std::lock_guard lock(h_.calls_mu_);
    h_.calls_[id_].send_deadline.reset();
    // The stop is checked as well because a write can succeed although the call was cancelled
    // while it ran.
    return ok && !ctx.stop.stop_requested();
  }

  kovra::Context ctx;

 private:
  Handler& h_;
  uint64_t id_ = 0;
};

// Runs the script, then streams the results as pieces. The engine returns with all results in
// memory before the first piece is sent, so a refusal or a lost client while sending does not stop
// statements from running.
grpc::Status Handler::Exec(const Call& call, const kovra::v1::ExecRequest& req, AnswerSink& out) {
  Session s;
  if (auto st = Check(call, &s); !st.ok()) return st;

  // Gives the slot back on every return. It is set up before the count goes up, so a refused call
  // is balanced too: with a limit of 8, a ninth call makes the count 9, is refused, and its
  // destructor brings it back to 8.
  struct Slot {
    std::atomic<int>& n;
    ~Slot() { --n; }
  } slot{running_};
  if (++running_ > limits_.max_concurrent) {
    Log(Sprintf("statement refused (%d running): user %s db %s", limits_.max_concurrent,
                Printable(s.user), Printable(s.database)));
    return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                        "kovra: the server is running as many statements as it may; try again");
  }

  Registered reg(*this, call);
  kovra::Context& ctx = reg.ctx;

  std::vector<kovra::Param> params;
  params.reserve(req.args_size());
  for (const auto& a : req.args()) params.push_back(pb::FromValue<kovra::Param, std::vector<uint8_t>>(a));

  kovra::RunOutcome run = s.db->ExecAs(ctx, s.user, req.script(), params, kovra::Answers::kRows);

  PieceWriter piece;
  // Bytes() is a view of the writer's buffer, which the next Start reuses, so Write has to be done
  // with it when it returns.
  auto send = [&](bool last) { return reg.Send([&] { return out.Write(piece.Bytes(), last); }); };
  for (size_t i = 0; i < run.results.size(); ++i) {
    const kovra::StatementResult& r = run.results[i];
    // Checked statement by statement, so answers of earlier statements may already have gone out
    // when a later one is refused. Exactly max_rows rows still pass.
    if (r.Rows.size() > limits_.max_rows) {
      Log(Sprintf("answer refused (%d rows): user %s db %s", static_cast<int64_t>(r.Rows.size()),
                  Printable(s.user), Printable(s.database)));
      return grpc::Status(
          grpc::StatusCode::RESOURCE_EXHAUSTED,
          Sprintf("kovra: statement %d answers %d rows, more than this server sends (%d); read "
                  "it in pages with limit() and offset()",
                  static_cast<int64_t>(i + 1), static_cast<int64_t>(r.Rows.size()),
                  static_cast<int64_t>(limits_.max_rows)));
    }
    // Typed values are used only when there is a list for each row, and below only when a row's
    // list matches its cells; otherwise the row goes as text.
    const bool typed = r.Values.size() == r.Rows.size();
    // The statement's message, columns and rows_affected go in its first piece only.
    const auto statement = static_cast<int32_t>(i);
    piece.Start(statement);
    piece.Message(r.Message);
    for (const auto& c : r.Columns) piece.Column(c);
    int64_t rows_affected = r.RowsAffected;
    size_t bytes = 0;
    for (size_t row = 0; row < r.Rows.size(); ++row) {
      const auto& cells = r.Rows[row];
      // An estimate of the encoded size, not a count: a cell's text plus 4 bytes, and 12 more for
      // each typed value.
      for (const auto& c : cells) bytes += c.size() + 4;
      const bool with_values = typed && r.Values[row].size() == cells.size();
      piece.Row(cells, with_values ? &r.Values[row] : nullptr);
      if (with_values) bytes += cells.size() * 12;
      // A piece may exceed the limit by its last row. With a limit of 100 and typed rows of two
      // 10-byte cells, a row counts 28 + 24 = 52, so the second closes the piece at 104. The
      // statement's final row does not close it here; the Finish after the loop does, so no empty
      // piece follows.
      if (bytes >= limits_.piece_bytes && row + 1 < r.Rows.size()) {
        piece.Finish(rows_affected, false);
        if (!send(false)) return grpc::Status(grpc::StatusCode::CANCELLED, "kovra: call ended");
        piece.Start(statement);
        // Zero is a default that the wire form leaves out, so the count appears only in the
        // statement's first piece and a client adding up pieces gets it once.
        rows_affected = 0;
        bytes = 0;
      }
    }
    // After an error no piece is marked last, since the status that follows ends the answer. A
    // statement without rows still sends one piece, with its message and columns.
    const bool last = i + 1 == run.results.size() && !run.error;
    piece.Finish(rows_affected, last);
    if (!send(last)) return grpc::Status(grpc::StatusCode::CANCELLED, "kovra: call ended");
  }
  if (!run.error) return grpc::Status::OK;
  // Errors with a code go to the client without a log line; those without one are logged as well.
  if (kovra::ErrorCode(run.error).empty()) {
    Log(Sprintf("statement error (%s): user %s db %s", run.error.Message(), Printable(s.user),
                Printable(s.database)));
  }
  return FromEngine(run.error);
}

grpc::Status Handler::ListSchemas(const Call& call, kovra::v1::ListSchemasResponse* resp) {
  Session s;
  if (auto st = Check(call, &s); !st.ok()) return st;
  auto schemas = s.db->Schemas();
  if (!schemas) return FromEngine(schemas.error());
  for (const auto& sc : *schemas) {
    // Asked from the strongest permission down, so the first match is the highest the user holds.
    // Schemas with none are left out of the answer.
    const char* perm = s.db->Allowed(s.user, sc.name, "admin")   ? "admin"
                       : s.db->Allowed(s.user, sc.name, "write") ? "write"
                       : s.db->Allowed(s.user, sc.name, "read")  ? "read"
                                                                 : nullptr;
    if (!perm) continue;
    auto* info = resp->add_schemas();
    info->set_name(sc.name);
    info->set_permission(perm);
  }
  return grpc::Status::OK;
}

// Check plus the right to administer the whole database, which means admin on '*' and not on a
// single schema. `what` completes the sentence "needs admin on '*' to ...", so it must read as a
// verb phrase.
grpc::Status Handler::CheckAdmin(const Call& call, Session* s, std::string_view what) {
  if (auto st = Check(call, s); !st.ok()) return st;
  if (s->db->Allowed(s->user, "*", "admin")) return grpc::Status::OK;
  Log(Sprintf("%s refused (not admin on '*'): user %s db %s", what, Printable(s->user),
              Printable(s->database)));
  return Coded(grpc::StatusCode::PERMISSION_DENIED,
               Sprintf("kovra: permission denied: user '%s' needs admin on '*' to %s", s->user,
                       what),
               errcode::kPermissionDenied);
}

namespace {

grpc::Status AdminDone(const Status& st) { return st ? grpc::Status::OK : FromEngine(st.error()); }

}  // namespace

grpc::Status Handler::CreateUser(const Call& call, const kovra::v1::CreateUserRequest& req) {
  Session s;
  if (auto st = CheckAdmin(call, &s, "create users"); !st.ok()) return st;
  // The engine decides whether the name and password are acceptable. As in the other user calls
  // below, a log line is written only when the change was made, and it names who made it.
  auto st = s.db->CreateUser(req.user(), req.password());
  if (st) Log(Sprintf("user %s created by %s", Printable(req.user()), Printable(s.user)));
  return AdminDone(st);
}

grpc::Status Handler::SetPassword(const Call& call, const kovra::v1::SetPasswordRequest& req) {
  Session s;
  if (auto st = CheckAdmin(call, &s, "set passwords"); !st.ok()) return st;
  // Sessions of that user need no clearing here: Check compares password hashes and ends them at
  // their next call.
  auto st = s.db->SetPassword(req.user(), req.password());
  if (st) Log(Sprintf("password of %s set by %s", Printable(req.user()), Printable(s.user)));
  return AdminDone(st);
}

grpc::Status Handler::DropUser(const Call& call, const kovra::v1::DropUserRequest& req) {
  Session s;
  if (auto st = CheckAdmin(call, &s, "drop users"); !st.ok()) return st;
  // Open sessions of the dropped user end the same way, when Check no longer finds a hash.
  auto st = s.db->DropUser(req.user());
  if (st) Log(Sprintf("user %s dropped by %s", Printable(req.user()), Printable(s.user)));
  return AdminDone(st);
}

grpc::Status Handler::Grant(const Call& call, const kovra::v1::GrantRequest& req) {
  Session s;
  if (auto st = CheckAdmin(call, &s, "grant"); !st.ok()) return st;
  // Schema and permission are passed on as the client wrote them; an error the engine gives for
  // them reaches the client through AdminDone.
  auto st = s.db->Grant(req.user(), req.schema(), req.permission());
  if (st) {
    Log(Sprintf("grant %s on %s to %s by %s", Printable(req.permission()), Printable(req.schema()),
                Printable(req.user()), Printable(s.user)));
  }
  return AdminDone(st);
}

grpc::Status Handler::Revoke(const Call& call, const kovra::v1::RevokeRequest& req) {
  Session s;
  if (auto st = CheckAdmin(call, &s, "revoke"); !st.ok()) return st;
  auto st = s.db->Revoke(req.user(), req.schema());
  if (st) {
    Log(Sprintf("revoke on %s from %s by %s", Printable(req.schema()), Printable(req.user()),
                Printable(s.user)));
  }
  return AdminDone(st);
}

grpc::Status Handler::ListUsers(const Call& call, kovra::v1::ListUsersResponse* resp) {
  Session s;
  if (auto st = CheckAdmin(call, &s, "list users"); !st.ok()) return st;
  auto users = s.db->Users();
  if (!users) return FromEngine(users.error());
  // Read separately from the users and matched by name below; a grant whose user is not in the
  // list is left out.
  auto grants = s.db->Grants();
  if (!grants) return FromEngine(grants.error());
  for (const auto& u : *users) {
    auto* info = resp->add_users();
    info->set_name(u.Name);
    info->set_created_unix(u.CreatedAt.seconds);
    for (const auto& g : *grants) {
      if (g.User != u.Name) continue;
      auto* gi = info->add_grants();
      gi->set_schema(g.Schema);
      gi->set_permission(g.Permission.name);
    }
  }
  return grpc::Status::OK;
}

// Streams a copy of the database. The engine calls the lambda with small pieces, which gather in
// `chunk` until piece_bytes is reached; flush sends them and the final one carries the rest. A
// backup takes a slot from the same count as statements.
grpc::Status Handler::Backup(const Call& call, const kovra::local::v1::BackupRequest& req,
                             ChunkSink& out) {
  Session s;
  if (auto st = CheckAdmin(call, &s, "take backups"); !st.ok()) return st;
  struct Slot {
    std::atomic<int>& n;
    ~Slot() { --n; }
  } slot{running_};
  if (++running_ > limits_.max_concurrent) {
    return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                        "kovra: the server is running as many statements as it may; try again");
  }
  // Without the statement time limit, but CancelAll, the client's deadline and the send timeout
  // still end it.
  Registered reg(*this, call, /*timed=*/false);
  // The backup writes in small pieces; the client gets them gathered.
  kovra::local::v1::BackupChunk chunk;
  bool gone = false;
  // False means the client or the call is gone. Nothing gathered counts as success, so no empty
  // chunk is sent.
  auto flush = [&] {
    if (chunk.data().empty()) return true;
    // The context is asked first, so a call already cancelled or past its deadline does not start
    // another write.
    if (reg.ctx.Err() || !reg.Send([&] { return out.Write(chunk); })) {
      gone = true;
      return false;
    }
    chunk.mutable_data()->clear();
    return true;
  };
  Log(Sprintf("backup begun by %s", Printable(s.user)));
  Status st = s.db->Backup(
      [&](std::span<const uint8_t> bytes) -> Status {
        chunk.mutable_data()->append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        if (chunk.data().size() >= limits_.piece_bytes && !flush()) {
          // The error makes the engine give up the backup instead of producing data nobody reads.
          return Error("kovra: the backup's reader is gone");
        }
        return Status();
      },
      req.passphrase());
  // Sends what remained below piece_bytes. A failure here turns a finished backup into a failed
  // one, as the client lacks its end.
  if (st && !flush()) st = Error("kovra: the backup's reader is gone");
  if (!st) {
    Log(Sprintf("backup by %s failed: %s", Printable(s.user), st.error().Message()));
    // `gone` separates a lost client from a fault in the engine, whose own error is passed on.
    if (gone) return grpc::Status(grpc::StatusCode::CANCELLED, "kovra: call ended");
    return FromEngine(st.error());
  }
  Log(Sprintf("backup by %s done", Printable(s.user)));
  return grpc::Status::OK;
}

grpc::Status Handler::Info(const Call& call, kovra::local::v1::InfoResponse* resp) {
  Session s;
  if (auto st = CheckAdmin(call, &s, "read the container's figures"); !st.ok()) return st;
  // Everything that can fail is read before the first field is set, so an error leaves the
  // response empty.
  auto stats = s.db->GetStats();
  if (!stats) return FromEngine(stats.error());
  auto figures = s.db->Figures();
  if (!figures) return FromEngine(figures.error());
  auto pool = s.db->Pool();
  if (!pool) return FromEngine(pool.error());
  const kovra::EncryptionInfo enc = s.db->GetEncryption();
  resp->set_path(s.db->Path());
  resp->set_page_size(stats->PageSize);
  resp->set_encrypted(enc.Encrypted);
  resp->set_algorithm(enc.Algorithm);
  resp->set_key_source(enc.KeySource);
  resp->set_files(stats->Files);
  resp->set_pages(stats->PageCount);
  resp->set_free_pages(stats->FreePages);
  resp->set_file_bytes(stats->FileBytes);
  resp->set_log_bytes(stats->WALBytes);
  resp->set_users(stats->Users);
  resp->set_max_connections(pool->max_connections);
  resp->set_max_concurrent_queries(pool->max_concurrent_queries);
  resp->set_query_timeout_seconds(pool->query_timeout_seconds);
  for (const kovra::SchemaFigures& f : *figures) {
    auto* out = resp->add_schemas();
    out->set_name(f.Name);
    out->set_rows(f.Rows);
    out->set_files(f.Files);
    out->set_pages(f.Pages);
    out->set_free_pages(f.FreePages);
  }
  return grpc::Status::OK;
}

// Moves the database to a key from the keychain or to a new passphrase, as the request says; in
// keychain mode a passphrase sent along is ignored.
grpc::Status Handler::ChangeKey(const Call& call, const kovra::local::v1::ChangeKeyRequest& req) {
  Session s;
  if (auto st = CheckAdmin(call, &s, "change the database key"); !st.ok()) return st;
  kovra::Options o;
  o.Keys = keys_;
  if (req.keychain()) {
    // Checked here to answer with a clear status before the engine is asked to change anything.
    if (keys_ == nullptr) {
      return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                          "kovra: the process that holds the container has no keychain");
    }
    o.Encrypt = kovra::Encryption::kKeychain;
  } else {
    // Refused as INVALID_ARGUMENT before ChangeKey runs, so an unsuitable passphrase leaves the
    // key as it was.
    if (auto st = kovra::ValidPassphrase(req.new_passphrase()); !st) {
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, st.error().Message());
    }
    o.Encrypt = kovra::Encryption::kPassphrase;
    o.Passphrase = req.new_passphrase();
  }
  Status st = s.db->ChangeKey(o);
  // Overwrites this function's copy of the passphrase, after success and error alike. It has to
  // come after ChangeKey, which reads it.
  tavik::crypto::Wipe(std::span<char>(o.Passphrase));
  if (st) {
    Log(Sprintf("key of the database put %s by %s",
                req.keychain() ? "into the keychain" : "under a new passphrase",
                Printable(s.user)));
  }
  return AdminDone(st);
}

}  // namespace kovra::server

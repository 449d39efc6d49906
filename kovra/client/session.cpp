// Login, script execution with folding of the streamed answers, and the administration calls.
#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/support/async_stream.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/client_callback.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "base/format.h"
#include "kovra/client/state.h"
#include "kovra/client/wire.h"

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace kovra::client {

using tavik::base::Errorf;

namespace {

// gRPC runs a reactor's reactions one at a time and after the call starts, on any of its
// threads, ordered by locks inside its core that ThreadSanitizer cannot see (the library is not
// built with it); these tell it that order. Nothing in other builds.
void HandedOn([[maybe_unused]] void* reactor) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(reactor);
#endif
}
void TakenUp([[maybe_unused]] void* reactor) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(reactor);
#endif
}

void Prepare(grpc::ClientContext& cc, const Context& ctx, const std::string* token) {
  if (ctx.Deadline) cc.set_deadline(*ctx.Deadline);
  for (const auto& [k, v] : ctx.Metadata) cc.AddMetadata(k, v);
  if (token) cc.AddMetadata("authorization", "Bearer " + *token);
}

// A completion queue of the client's, this call's alone until the call has ended. The caller's
// thread waits on it and so reads the call's events itself: no thread of gRPC's takes them and
// wakes it, and a queue kept from call to call spares a pollset made and handed over. (State is
// Client::State, a template parameter here only because that name is the client's own.)
template <class State>
class OwnQueue {
 public:
  explicit OwnQueue(State& client) : client_(client), cq_(client.TakeQueue()) {}
  ~OwnQueue() { client_.PutQueue(std::move(cq_)); }
  OwnQueue(const OwnQueue&) = delete;
  OwnQueue& operator=(const OwnQueue&) = delete;

  grpc::CompletionQueue* get() { return cq_.get(); }
  // The next event's tag; ok is false for a read past the stream's end or a call that ended.
  void* Next(bool* ok) {
    void* tag = nullptr;
    // The queue is shut down only when the client goes, and a session holds the client.
    cq_->Next(&tag, ok);
    return tag;
  }

 private:
  State& client_;
  std::unique_ptr<grpc::CompletionQueue> cq_;
};

// Tags of a call's events on its queue.
void* const kStarted = reinterpret_cast<void*>(1);
void* const kRead = reinterpret_cast<void*>(2);
void* const kFinished = reinterpret_cast<void*>(3);

// Waits for a callback call's status, which gRPC's threads hand over.
class Done {
 public:
  void Set(const grpc::Status& st) {
    // The caller may return as soon as it sees `done_`: nothing here is touched after the
    // lock is let go.
    std::lock_guard lock(mu_);
    status_ = st;
    done_ = true;
    cv_.notify_one();
  }
  grpc::Status Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_; });
    return status_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  grpc::Status status_;
};

// A call in flight on one of the client's connections for as long as it lives; Alone tells
// whether no other was in flight on that connection when it began.
template <class State>
class InFlight {
 public:
  explicit InFlight(State& client) : line_(client.Enter(&alone_)) {}
  ~InFlight() { State::Leave(line_); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  bool Alone() const { return alone_; }
  typename State::Line& line() const { return line_; }

 private:
  bool alone_ = false;
  typename State::Line& line_;
};

// One unary call on one of the client's connections, through `stub`, that connection's. Alone on
// it, `prepare(stub, cq)` makes it on a queue of its own that this thread reads; overlapping
// others, `start(stub, done)` starts it on gRPC's callback threads
// and this thread sleeps until the status, as an overlapping Exec does (every caller polling
// its own queue takes turns at the shared connection and hands the others their events).
template <class State, class Resp, class PrepareCall, class StartCall>
grpc::Status Unary(State& client, Resp* resp, PrepareCall prepare, StartCall start) {
  const InFlight in_flight(client);
  kovra::v1::Kovra::Stub& stub = *in_flight.line().stub;
  if (!in_flight.Alone()) {
    Done done;
    HandedOn(&done);  // the callback runs on gRPC's thread, after the call starts
    start(stub, [&done](grpc::Status st) {
      TakenUp(&done);
      done.Set(st);
    });
    return done.Wait();
  }
  OwnQueue q(client);
  auto call = prepare(stub, q.get());
  call->StartCall();
  grpc::Status st;
  call->Finish(resp, &st, kFinished);
  bool ok;
  while (q.Next(&ok) != kFinished) {
  }
  return st;
}

// One Exec call that overlaps others, run by gRPC's own threads, which keep each piece's bytes
// as they arrive; the caller sleeps until the status, then folds them. Each caller driving its
// own queue would take turns polling the shared connection and hand the others their events:
// at 64 connections a 100-row page cost the app 1.2 times the CPU this way does.
class ExecReader final : public grpc::ClientReadReactor<grpc::ByteBuffer> {
 public:
  explicit ExecReader(grpc::ClientContext& cc) : cc_(cc) {}

  void Start() {
    Next();
    StartCall();
  }
  void OnReadDone(bool ok) override {
    TakenUp(this);
    if (!ok) {  // the stream ended; the status follows
      pieces.pop_back();
      HandedOn(this);
      return;
    }
    bytes_ += pieces.back().Length();
    if (bytes_ > kMaxAnswerBytes) {
      too_large = true;
      HandedOn(this);
      cc_.TryCancel();
      return;
    }
    Next();
  }
  void OnDone(const grpc::Status& st) override {
    TakenUp(this);
    done_.Set(st);  // the caller may free this reader from here on
  }
  grpc::Status Wait() { return done_.Wait(); }

  std::deque<grpc::ByteBuffer> pieces;  // read once Wait returns
  bool too_large = false;               // the answer passed the cap and the call was cancelled

 private:
  // Nothing of this reader is touched between HandedOn and the next reaction.
  void Next() {
    grpc::ByteBuffer* piece = &pieces.emplace_back();
    HandedOn(this);
    StartRead(piece);
  }

  grpc::ClientContext& cc_;
  size_t bytes_ = 0;
  Done done_;
};

// A piece's bytes folded in place; they are one slice but for a piece split in transit.
Status FoldPiece(AnswerFolder& folder, const grpc::ByteBuffer& piece) {
  grpc::Slice bytes;
  if (!piece.TrySingleSlice(&bytes).ok() && !piece.DumpToSingleSlice(&bytes).ok()) {
    return Errorf("kovra client: protocol error: an answer could not be read");
  }
  return folder.Add(std::string_view(reinterpret_cast<const char*>(bytes.begin()), bytes.size()));
}

}  // namespace

Outcome<Session> Client::Authenticate(const Context& ctx, std::string_view database,
                                      std::string_view user, std::string_view password) const {
  kovra::v1::AuthenticateRequest req;
  req.set_database(std::string(database));
  req.set_user(std::string(user));
  req.set_password(std::string(password));
  kovra::v1::AuthenticateResponse resp;
  grpc::ClientContext cc;
  Prepare(cc, ctx, nullptr);
  const grpc::Status st = Unary(
      *state_, &resp,
      [&](auto& stub, grpc::CompletionQueue* cq) {
        return stub.PrepareAsyncAuthenticate(&cc, req, cq);
      },
      [&](auto& stub, auto done) {
        stub.async()->Authenticate(&cc, &req, &resp, std::move(done));
      });
  if (!st.ok()) return FromStatus(st);
  auto expires = FromUnix(resp.expires_unix(), "token expiry");
  if (!expires) return expires.error();
  return Session(state_, resp.token(), *expires);
}

RunOutcome Session::Exec(const Context& ctx, std::string_view script, const std::vector<Arg>& args,
                         kovra::Answers answers) const {
  RunOutcome out;
  kovra::v1::ExecRequest req;
  req.set_script(std::string(script));
  for (size_t i = 0; i < args.size(); ++i) {
    auto v = toValue(args[i]);
    if (!v) {
      out.error = Errorf("argument $%d: %w", static_cast<int64_t>(i + 1), v.error());
      return out;
    }
    *req.add_args() = std::move(*v);
  }
  grpc::ClientContext cc;
  Prepare(cc, ctx, &token_);
  const std::stop_callback cancel(ctx.Stop, [&cc] { cc.TryCancel(); });
  // The answer's pieces come as their bytes, read in place by the folder: a piece parsed into
  // messages first cost a third of the app's instructions for a 100-row page.
  const InFlight in_flight(*client_);
  const Client::State::Line& line = in_flight.line();
  if (!in_flight.Alone()) {
    ExecReader reader(cc);
    grpc::internal::ClientCallbackReaderFactory<grpc::ByteBuffer>::Create(
        line.channel.get(), *line.exec, &cc, &req, &reader);
    reader.Start();
    const grpc::Status st = reader.Wait();
    if (reader.too_large) return RunOutcome{{}, AnswerTooLarge()};
    AnswerFolder folder(answers);
    for (const auto& piece : reader.pieces) {
      if (auto added = FoldPiece(folder, piece); !added) return RunOutcome{{}, added.error()};
    }
    out.results = std::move(folder.results());
    out.error = coded(FromStatus(st));
    return out;
  }
  // Alone on the connection: this thread reads the answer itself, on a queue of its own.
  OwnQueue q(*client_);
  std::unique_ptr<grpc::ClientAsyncReader<grpc::ByteBuffer>> reader(
      grpc::internal::ClientAsyncReaderFactory<grpc::ByteBuffer>::Create(
          line.channel.get(), q.get(), *line.exec, &cc, req, false, nullptr));
  reader->StartCall(kStarted);
  grpc::ByteBuffer piece;
  reader->Read(&piece, kRead);
  AnswerFolder folder(answers);
  Status added;
  // Until the start's event and the stream's end (a failed read) are both in: a call that
  // fails to start fails its reads too.
  bool started = false, reading = true;
  while (!started || reading) {
    bool ok;
    if (q.Next(&ok) == kStarted) {
      started = true;
    } else if (!ok) {
      reading = false;
    } else {
      if (added) {
        added = FoldPiece(folder, piece);
        // The rest of the answer is not wanted: the reads that follow fail at once.
        if (!added) cc.TryCancel();
      }
      piece.Clear();
      reader->Read(&piece, kRead);
    }
  }
  grpc::Status st;
  reader->Finish(&st, kFinished);
  bool ok;
  while (q.Next(&ok) != kFinished) {
  }
  if (!added) return RunOutcome{{}, added.error()};
  out.results = std::move(folder.results());
  out.error = coded(FromStatus(st));
  return out;
}

Status Session::Logout(const Context& ctx) const {
  grpc::ClientContext cc;
  Prepare(cc, ctx, &token_);
  const kovra::v1::LogoutRequest req;
  kovra::v1::LogoutResponse resp;
  return FromStatus(Unary(
      *client_, &resp,
      [&](auto& stub, grpc::CompletionQueue* cq) { return stub.PrepareAsyncLogout(&cc, req, cq); },
      [&](auto& stub, auto done) { stub.async()->Logout(&cc, &req, &resp, std::move(done)); }));
}

Outcome<std::vector<SchemaInfo>> Session::Schemas(const Context& ctx) const {
  grpc::ClientContext cc;
  Prepare(cc, ctx, &token_);
  const kovra::v1::ListSchemasRequest req;
  kovra::v1::ListSchemasResponse resp;
  const grpc::Status st = Unary(
      *client_, &resp,
      [&](auto& stub, grpc::CompletionQueue* cq) {
        return stub.PrepareAsyncListSchemas(&cc, req, cq);
      },
      [&](auto& stub, auto done) { stub.async()->ListSchemas(&cc, &req, &resp, std::move(done)); });
  if (!st.ok()) return coded(FromStatus(st));
  std::vector<SchemaInfo> out;
  for (const auto& s : resp.schemas()) out.push_back({s.name(), s.permission()});
  return out;
}

Outcome<std::vector<UserInfo>> Session::Users(const Context& ctx) const {
  grpc::ClientContext cc;
  Prepare(cc, ctx, &token_);
  const kovra::v1::ListUsersRequest req;
  kovra::v1::ListUsersResponse resp;
  const grpc::Status st = Unary(
      *client_, &resp,
      [&](auto& stub, grpc::CompletionQueue* cq) {
        return stub.PrepareAsyncListUsers(&cc, req, cq);
      },
      [&](auto& stub, auto done) { stub.async()->ListUsers(&cc, &req, &resp, std::move(done)); });
  if (!st.ok()) return coded(FromStatus(st));
  return FromUsers(resp);
}

namespace {

// One administration call, made by `prepare(stub, cc, req, cq)` or started by
// `start(stub, cc, req, resp, done)` (Unary's two ways); any error comes back in its coded form.
template <class State, class Req, class PrepareCall, class StartCall>
Status Admin(State& client, const Context& ctx, const std::string& token, const Req& req,
             PrepareCall prepare, StartCall start) {
  grpc::ClientContext cc;
  Prepare(cc, ctx, &token);
  kovra::v1::AdminResponse resp;
  return coded(FromStatus(Unary(
      client, &resp,
      [&](auto& stub, grpc::CompletionQueue* cq) { return prepare(stub, &cc, req, cq); },
      [&](auto& stub, auto done) { start(stub, &cc, &req, &resp, std::move(done)); })));
}

}  // namespace

Status Session::CreateUser(const Context& ctx, std::string_view user,
                           std::string_view password) const {
  kovra::v1::CreateUserRequest req;
  req.set_user(std::string(user));
  req.set_password(std::string(password));
  return Admin(
      *client_, ctx, token_, req,
      [&](auto& stub, auto* cc, const auto& r, auto* cq) {
        return stub.PrepareAsyncCreateUser(cc, r, cq);
      },
      [&](auto& stub, auto* cc, const auto* r, auto* resp, auto done) {
        stub.async()->CreateUser(cc, r, resp, std::move(done));
      });
}

Status Session::SetPassword(const Context& ctx, std::string_view user,
                            std::string_view password) const {
  kovra::v1::SetPasswordRequest req;
  req.set_user(std::string(user));
  req.set_password(std::string(password));
  return Admin(
      *client_, ctx, token_, req,
      [&](auto& stub, auto* cc, const auto& r, auto* cq) {
        return stub.PrepareAsyncSetPassword(cc, r, cq);
      },
      [&](auto& stub, auto* cc, const auto* r, auto* resp, auto done) {
        stub.async()->SetPassword(cc, r, resp, std::move(done));
      });
}

Status Session::DropUser(const Context& ctx, std::string_view user) const {
  kovra::v1::DropUserRequest req;
  req.set_user(std::string(user));
  return Admin(
      *client_, ctx, token_, req,
      [&](auto& stub, auto* cc, const auto& r, auto* cq) {
        return stub.PrepareAsyncDropUser(cc, r, cq);
      },
      [&](auto& stub, auto* cc, const auto* r, auto* resp, auto done) {
        stub.async()->DropUser(cc, r, resp, std::move(done));
      });
}

Status Session::Grant(const Context& ctx, std::string_view user, std::string_view schema,
                      std::string_view permission) const {
  kovra::v1::GrantRequest req;
  req.set_user(std::string(user));
  req.set_schema(std::string(schema));
  req.set_permission(std::string(permission));
  return Admin(
      *client_, ctx, token_, req,
      [&](auto& stub, auto* cc, const auto& r, auto* cq) {
        return stub.PrepareAsyncGrant(cc, r, cq);
      },
      [&](auto& stub, auto* cc, const auto* r, auto* resp, auto done) {
        stub.async()->Grant(cc, r, resp, std::move(done));
      });
}

Status Session::Revoke(const Context& ctx, std::string_view user, std::string_view schema) const {
  kovra::v1::RevokeRequest req;
  req.set_user(std::string(user));
  req.set_schema(std::string(schema));
  return Admin(
      *client_, ctx, token_, req,
      [&](auto& stub, auto* cc, const auto& r, auto* cq) {
        return stub.PrepareAsyncRevoke(cc, r, cq);
      },
      [&](auto& stub, auto* cc, const auto* r, auto* resp, auto done) {
        stub.async()->Revoke(cc, r, resp, std::move(done));
      });
}

}  // namespace kovra::client

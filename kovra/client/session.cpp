// Login, script execution with folding of the streamed answers, and the administration calls.
#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/support/async_stream.h>
#include <grpcpp/support/byte_buffer.h>

#include "base/format.h"
#include "kovra/client/state.h"
#include "kovra/client/wire.h"

namespace kovra::client {

using tavik::base::Errorf;

namespace {

void Prepare(grpc::ClientContext& cc, const Context& ctx, const std::string* token) {
  if (ctx.Deadline) cc.set_deadline(*ctx.Deadline);
  for (const auto& [k, v] : ctx.Metadata) cc.AddMetadata(k, v);
  if (token) cc.AddMetadata("authorization", "Bearer " + *token);
}

// A completion queue of the client's, this call's alone until the call has ended. The caller's
// thread waits on it and so reads the call's events itself: no thread of gRPC's takes them and
// wakes it, and when calls overlap each caller is woken for its own call's events. (State is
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

// One unary call on a queue of its own; `prepare(cq)` makes it without starting it.
template <class State, class Resp, class PrepareCall>
grpc::Status Unary(State& client, Resp* resp, PrepareCall prepare) {
  OwnQueue q(client);
  auto call = prepare(q.get());
  call->StartCall();
  grpc::Status st;
  call->Finish(resp, &st, kFinished);
  bool ok;
  while (q.Next(&ok) != kFinished) {
  }
  return st;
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
  const grpc::Status st = Unary(*state_, &resp, [&](grpc::CompletionQueue* cq) {
    return state_->stub->PrepareAsyncAuthenticate(&cc, req, cq);
  });
  if (!st.ok()) return FromStatus(st);
  auto expires = FromUnix(resp.expires_unix(), "token expiry");
  if (!expires) return expires.error();
  return Session(state_, resp.token(), *expires);
}

RunOutcome Session::Exec(const Context& ctx, std::string_view script,
                         const std::vector<Arg>& args, kovra::Answers answers) const {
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
  OwnQueue q(*client_);
  // The answer's pieces come as their bytes, read in place by the folder: a piece parsed into
  // messages first cost a third of the app's instructions for a 100-row page.
  std::unique_ptr<grpc::ClientAsyncReader<grpc::ByteBuffer>> reader(
      grpc::internal::ClientAsyncReaderFactory<grpc::ByteBuffer>::Create(
          client_->channel.get(), q.get(), *client_->exec, &cc, req, false, nullptr));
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
        grpc::Slice bytes;
        if (!piece.TrySingleSlice(&bytes).ok() && !piece.DumpToSingleSlice(&bytes).ok()) {
          added = Errorf("kovra client: protocol error: an answer could not be read");
        } else {
          added = folder.Add(
              std::string_view(reinterpret_cast<const char*>(bytes.begin()), bytes.size()));
        }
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
  kovra::v1::LogoutResponse resp;
  return FromStatus(Unary(*client_, &resp, [&](grpc::CompletionQueue* cq) {
    return client_->stub->PrepareAsyncLogout(&cc, kovra::v1::LogoutRequest(), cq);
  }));
}

Outcome<std::vector<SchemaInfo>> Session::Schemas(const Context& ctx) const {
  grpc::ClientContext cc;
  Prepare(cc, ctx, &token_);
  kovra::v1::ListSchemasResponse resp;
  const grpc::Status st = Unary(*client_, &resp, [&](grpc::CompletionQueue* cq) {
    return client_->stub->PrepareAsyncListSchemas(&cc, kovra::v1::ListSchemasRequest(), cq);
  });
  if (!st.ok()) return coded(FromStatus(st));
  std::vector<SchemaInfo> out;
  for (const auto& s : resp.schemas()) out.push_back({s.name(), s.permission()});
  return out;
}

Outcome<std::vector<UserInfo>> Session::Users(const Context& ctx) const {
  grpc::ClientContext cc;
  Prepare(cc, ctx, &token_);
  kovra::v1::ListUsersResponse resp;
  const grpc::Status st = Unary(*client_, &resp, [&](grpc::CompletionQueue* cq) {
    return client_->stub->PrepareAsyncListUsers(&cc, kovra::v1::ListUsersRequest(), cq);
  });
  if (!st.ok()) return coded(FromStatus(st));
  return FromUsers(resp);
}

namespace {

// One administration call, made by `prepare(cc, req, cq)`; any error comes back in its coded
// form.
template <class State, class Req, class PrepareCall>
Status Admin(State& client, const Context& ctx, const std::string& token, const Req& req,
             PrepareCall prepare) {
  grpc::ClientContext cc;
  Prepare(cc, ctx, &token);
  kovra::v1::AdminResponse resp;
  return coded(FromStatus(
      Unary(client, &resp, [&](grpc::CompletionQueue* cq) { return prepare(&cc, req, cq); })));
}

}  // namespace

Status Session::CreateUser(const Context& ctx, std::string_view user,
                           std::string_view password) const {
  kovra::v1::CreateUserRequest req;
  req.set_user(std::string(user));
  req.set_password(std::string(password));
  return Admin(*client_, ctx, token_, req, [&](auto* cc, const auto& r, auto* cq) {
    return client_->stub->PrepareAsyncCreateUser(cc, r, cq);
  });
}

Status Session::SetPassword(const Context& ctx, std::string_view user,
                            std::string_view password) const {
  kovra::v1::SetPasswordRequest req;
  req.set_user(std::string(user));
  req.set_password(std::string(password));
  return Admin(*client_, ctx, token_, req, [&](auto* cc, const auto& r, auto* cq) {
    return client_->stub->PrepareAsyncSetPassword(cc, r, cq);
  });
}

Status Session::DropUser(const Context& ctx, std::string_view user) const {
  kovra::v1::DropUserRequest req;
  req.set_user(std::string(user));
  return Admin(*client_, ctx, token_, req, [&](auto* cc, const auto& r, auto* cq) {
    return client_->stub->PrepareAsyncDropUser(cc, r, cq);
  });
}

Status Session::Grant(const Context& ctx, std::string_view user, std::string_view schema,
                      std::string_view permission) const {
  kovra::v1::GrantRequest req;
  req.set_user(std::string(user));
  req.set_schema(std::string(schema));
  req.set_permission(std::string(permission));
  return Admin(*client_, ctx, token_, req, [&](auto* cc, const auto& r, auto* cq) {
    return client_->stub->PrepareAsyncGrant(cc, r, cq);
  });
}

Status Session::Revoke(const Context& ctx, std::string_view user, std::string_view schema) const {
  kovra::v1::RevokeRequest req;
  req.set_user(std::string(user));
  req.set_schema(std::string(schema));
  return Admin(*client_, ctx, token_, req, [&](auto* cc, const auto& r, auto* cq) {
    return client_->stub->PrepareAsyncRevoke(cc, r, cq);
  });
}

}  // namespace kovra::client

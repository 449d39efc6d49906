// Login, script execution with folding of the streamed answers, and the administration calls.
#include <google/protobuf/arena.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/client_callback.h>

#include <condition_variable>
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

// One Exec call run by gRPC's own threads, which keep each piece as it arrives; the caller
// sleeps until the status, then folds the pieces. With the blocking reader every waiting caller
// takes its turn polling the shared connection and hands each answer to its owner's thread, two
// wake-ups and more per call when many calls share the connection; here the caller is woken
// once, and gRPC's few threads, which serve every call on the connection, only count bytes. A
// call alone on the connection reads its answer itself, which spares that one wake-up.
class ExecReader final : public grpc::ClientReadReactor<kovra::v1::ExecResponse> {
 public:
  ExecReader(grpc::ClientContext& cc, google::protobuf::Arena& arena) : cc_(cc), arena_(arena) {}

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
    bytes_ += pieces.back()->ByteSizeLong();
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
    // The caller may return (and free this reader) as soon as it sees `done_`; nothing here
    // is touched after the lock is let go.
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

  std::vector<kovra::v1::ExecResponse*> pieces;  // on the arena; read once Wait returns
  bool too_large = false;  // the answer passed the cap and the call was cancelled

 private:
  // Nothing of this reader is touched between HandedOn and the next reaction.
  void Next() {
    auto* piece = google::protobuf::Arena::CreateMessage<kovra::v1::ExecResponse>(&arena_);
    pieces.push_back(piece);
    HandedOn(this);
    StartRead(piece);
  }

  grpc::ClientContext& cc_;
  google::protobuf::Arena& arena_;
  size_t bytes_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  grpc::Status status_;
};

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
  if (auto st = state_->stub->Authenticate(&cc, req, &resp); !st.ok()) return FromStatus(st);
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
  // An answer's rows, cells and texts are a few allocations each; on an arena they are freed
  // at once, and the folder copies what it keeps.
  google::protobuf::ArenaOptions blocks;
  blocks.start_block_size = 4096;
  blocks.max_block_size = 64 << 10;
  google::protobuf::Arena arena(blocks);
  struct InFlight {
    std::atomic<int>& n;
    ~InFlight() { n.fetch_sub(1, std::memory_order_relaxed); }
  } in_flight{client_->execs};
  if (client_->execs.fetch_add(1, std::memory_order_relaxed) == 0) {
    // Alone on the connection: this thread reads the answer itself, with no hand-off.
    auto reader = client_->stub->Exec(&cc, req);
    auto* piece = google::protobuf::Arena::CreateMessage<kovra::v1::ExecResponse>(&arena);
    AnswerFolder folder(answers);
    while (reader->Read(piece)) {
      if (auto st = folder.Add(*piece); !st) {
        cc.TryCancel();
        reader->Finish();
        return RunOutcome{{}, st.error()};
      }
    }
    out.results = std::move(folder.results());
    out.error = coded(FromStatus(reader->Finish()));
    return out;
  }
  ExecReader reader(cc, arena);
  client_->stub->async()->Exec(&cc, &req, &reader);
  reader.Start();
  const grpc::Status st = reader.Wait();
  if (reader.too_large) return RunOutcome{{}, AnswerTooLarge()};
  AnswerFolder folder(answers);
  for (const auto* piece : reader.pieces) {
    if (auto added = folder.Add(*piece); !added) return RunOutcome{{}, added.error()};
  }
  out.results = std::move(folder.results());
  out.error = coded(FromStatus(st));
  return out;
}

Status Session::Logout(const Context& ctx) const {
  grpc::ClientContext cc;
  Prepare(cc, ctx, &token_);
  kovra::v1::LogoutResponse resp;
  return FromStatus(client_->stub->Logout(&cc, kovra::v1::LogoutRequest(), &resp));
}

Outcome<std::vector<SchemaInfo>> Session::Schemas(const Context& ctx) const {
  grpc::ClientContext cc;
  Prepare(cc, ctx, &token_);
  kovra::v1::ListSchemasResponse resp;
  if (auto st = client_->stub->ListSchemas(&cc, kovra::v1::ListSchemasRequest(), &resp); !st.ok()) {
    return coded(FromStatus(st));
  }
  std::vector<SchemaInfo> out;
  for (const auto& s : resp.schemas()) out.push_back({s.name(), s.permission()});
  return out;
}

Outcome<std::vector<UserInfo>> Session::Users(const Context& ctx) const {
  grpc::ClientContext cc;
  Prepare(cc, ctx, &token_);
  kovra::v1::ListUsersResponse resp;
  if (auto st = client_->stub->ListUsers(&cc, kovra::v1::ListUsersRequest(), &resp); !st.ok()) {
    return coded(FromStatus(st));
  }
  return FromUsers(resp);
}

namespace {

// One administration call; any error comes back in its coded form.
template <class Req, class Call>
Status Admin(const Context& ctx, const std::string& token, const Req& req, Call call) {
  grpc::ClientContext cc;
  Prepare(cc, ctx, &token);
  kovra::v1::AdminResponse resp;
  return coded(FromStatus(call(&cc, req, &resp)));
}

}  // namespace

Status Session::CreateUser(const Context& ctx, std::string_view user,
                           std::string_view password) const {
  kovra::v1::CreateUserRequest req;
  req.set_user(std::string(user));
  req.set_password(std::string(password));
  return Admin(ctx, token_, req, [&](auto* cc, const auto& r, auto* resp) {
    return client_->stub->CreateUser(cc, r, resp);
  });
}

Status Session::SetPassword(const Context& ctx, std::string_view user,
                            std::string_view password) const {
  kovra::v1::SetPasswordRequest req;
  req.set_user(std::string(user));
  req.set_password(std::string(password));
  return Admin(ctx, token_, req, [&](auto* cc, const auto& r, auto* resp) {
    return client_->stub->SetPassword(cc, r, resp);
  });
}

Status Session::DropUser(const Context& ctx, std::string_view user) const {
  kovra::v1::DropUserRequest req;
  req.set_user(std::string(user));
  return Admin(ctx, token_, req, [&](auto* cc, const auto& r, auto* resp) {
    return client_->stub->DropUser(cc, r, resp);
  });
}

Status Session::Grant(const Context& ctx, std::string_view user, std::string_view schema,
                      std::string_view permission) const {
  kovra::v1::GrantRequest req;
  req.set_user(std::string(user));
  req.set_schema(std::string(schema));
  req.set_permission(std::string(permission));
  return Admin(ctx, token_, req, [&](auto* cc, const auto& r, auto* resp) {
    return client_->stub->Grant(cc, r, resp);
  });
}

Status Session::Revoke(const Context& ctx, std::string_view user, std::string_view schema) const {
  kovra::v1::RevokeRequest req;
  req.set_user(std::string(user));
  req.set_schema(std::string(schema));
  return Admin(ctx, token_, req, [&](auto* cc, const auto& r, auto* resp) {
    return client_->stub->Revoke(cc, r, resp);
  });
}

}  // namespace kovra::client

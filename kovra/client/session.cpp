// Login, script execution with folding of the streamed answers, and the administration calls.
#include <google/protobuf/arena.h>
#include <grpcpp/client_context.h>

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
  auto reader = client_->stub->Exec(&cc, req);
  // An answer's rows, cells and texts are a few allocations each; on an arena they are freed
  // at once, and the folder copies what it keeps.
  google::protobuf::ArenaOptions blocks;
  blocks.start_block_size = 4096;
  blocks.max_block_size = 64 << 10;
  google::protobuf::Arena arena(blocks);
  auto* resp = google::protobuf::Arena::CreateMessage<kovra::v1::ExecResponse>(&arena);
  AnswerFolder folder(answers);
  while (reader->Read(resp)) {
    if (auto st = folder.Add(*resp); !st) {
      cc.TryCancel();
      reader->Finish();
      return RunOutcome{{}, st.error()};
    }
  }
  out.results = std::move(folder.results());
  out.error = coded(FromStatus(reader->Finish()));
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

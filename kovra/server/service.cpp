#include "kovra/server/service.h"

namespace kovra::server {

namespace {

// "ipv4:127.0.0.1:5000" -> "127.0.0.1", "ipv6:[::1]:5000" -> "::1"; a Unix socket's peer -> "".
std::string PeerAddress(const std::string& peer) {
  std::string_view p = peer;
  if (p.starts_with("unix:")) return "";
  if (const size_t colon = p.find(':'); colon != std::string_view::npos) p.remove_prefix(colon + 1);
  if (p.starts_with('[')) {
    const size_t end = p.find(']');
    return std::string(p.substr(1, end == std::string_view::npos ? p.size() - 1 : end - 1));
  }
  if (const size_t colon = p.rfind(':'); colon != std::string_view::npos) p = p.substr(0, colon);
  return std::string(p);
}

Call CallOf(grpc::ServerContext* ctx) {
  Call c;
  c.peer = PeerAddress(ctx->peer());
  const auto& md = ctx->client_metadata();
  if (auto it = md.find("authorization"); it != md.end()) {
    c.bearer.assign(it->second.data(), it->second.size());
  }
  const auto deadline = ctx->deadline();
  if (deadline < std::chrono::system_clock::time_point::max() - std::chrono::hours(24 * 365)) {
    c.deadline = deadline;
  }
  c.cancel = [ctx] { ctx->TryCancel(); };
  return c;
}

// The most an answer sent whole with the call's status may take: well inside the first
// flow-control window of a stream (64 KiB), which no earlier piece has used.
constexpr size_t kCoalescedBytes = 32 << 10;

class WriterSink final : public AnswerSink {
 public:
  using Stream = grpc::ServerSplitStreamer<grpc::ByteBuffer, grpc::ByteBuffer>;
  explicit WriterSink(Stream* w) : w_(w) {}
  // An answer of one small piece goes out with the call's status, in the same packets: the
  // client reads it and the status at once. It is sent after the handler returns, where no
  // send deadline watches it, and a graceful stop that finds no call running closes the
  // connection; so it must not wait on the client: it fits the stream's first window, which no
  // earlier piece has used. The last piece of a longer answer may find that window full and is
  // written, like the others, before the handler returns.
  bool Write(std::string_view piece, bool last) override {
    grpc::Slice bytes(piece.data(), piece.size());
    grpc::ByteBuffer buffer(&bytes, 1);
    if (!wrote_ && last && piece.size() <= kCoalescedBytes) {
      w_->WriteLast(buffer, grpc::WriteOptions());
      return true;
    }
    wrote_ = true;
    return w_->Write(buffer);
  }

 private:
  Stream* w_;
  bool wrote_ = false;
};

class ChunkWriter final : public ChunkSink {
 public:
  explicit ChunkWriter(grpc::ServerWriter<kovra::local::v1::BackupChunk>* w) : w_(w) {}
  bool Write(const kovra::local::v1::BackupChunk& chunk) override { return w_->Write(chunk); }

 private:
  grpc::ServerWriter<kovra::local::v1::BackupChunk>* w_;
};

}  // namespace

grpc::Status Service::Authenticate(grpc::ServerContext* ctx,
                                   const kovra::v1::AuthenticateRequest* req,
                                   kovra::v1::AuthenticateResponse* resp) {
  return h_.Authenticate(CallOf(ctx), *req, resp);
}

// The index of Exec among the service's methods, in the order the generated service adds them.
constexpr int kExecMethod = 1;

Service::Service(Handler& h) : h_(h) {
  // gRPC takes the handler over (it frees it with the service).
  MarkMethodStreamed(
      kExecMethod,
      std::make_unique<
          grpc::internal::SplitServerStreamingHandler<grpc::ByteBuffer, grpc::ByteBuffer>>(
          [this](grpc::ServerContext* ctx,
                 grpc::ServerSplitStreamer<grpc::ByteBuffer, grpc::ByteBuffer>* stream) {
            return RawExec(ctx, stream);
          })
          .release());
}

grpc::Status Service::RawExec(
    grpc::ServerContext* ctx,
    grpc::ServerSplitStreamer<grpc::ByteBuffer, grpc::ByteBuffer>* stream) {
  // The request, parsed with gRPC's own parse and its statuses; a call that sent none parses
  // an empty buffer, which it refuses as it would.
  grpc::ByteBuffer bytes;
  kovra::v1::ExecRequest req;
  if (!stream->Read(&bytes)) bytes.Clear();
  if (auto st = grpc::SerializationTraits<kovra::v1::ExecRequest>::Deserialize(&bytes, &req);
      !st.ok()) {
    return st;
  }
  WriterSink sink(stream);
  return h_.Exec(CallOf(ctx), req, sink);
}

grpc::Status Service::Logout(grpc::ServerContext* ctx, const kovra::v1::LogoutRequest*,
                             kovra::v1::LogoutResponse*) {
  return h_.Logout(CallOf(ctx));
}

grpc::Status Service::ListSchemas(grpc::ServerContext* ctx, const kovra::v1::ListSchemasRequest*,
                                  kovra::v1::ListSchemasResponse* resp) {
  return h_.ListSchemas(CallOf(ctx), resp);
}

grpc::Status Service::CreateUser(grpc::ServerContext* ctx, const kovra::v1::CreateUserRequest* req,
                                 kovra::v1::AdminResponse*) {
  return h_.CreateUser(CallOf(ctx), *req);
}

grpc::Status Service::SetPassword(grpc::ServerContext* ctx,
                                  const kovra::v1::SetPasswordRequest* req,
                                  kovra::v1::AdminResponse*) {
  return h_.SetPassword(CallOf(ctx), *req);
}

grpc::Status Service::DropUser(grpc::ServerContext* ctx, const kovra::v1::DropUserRequest* req,
                               kovra::v1::AdminResponse*) {
  return h_.DropUser(CallOf(ctx), *req);
}

grpc::Status Service::Grant(grpc::ServerContext* ctx, const kovra::v1::GrantRequest* req,
                            kovra::v1::AdminResponse*) {
  return h_.Grant(CallOf(ctx), *req);
}

grpc::Status Service::Revoke(grpc::ServerContext* ctx, const kovra::v1::RevokeRequest* req,
                             kovra::v1::AdminResponse*) {
  return h_.Revoke(CallOf(ctx), *req);
}

grpc::Status Service::ListUsers(grpc::ServerContext* ctx, const kovra::v1::ListUsersRequest*,
                                kovra::v1::ListUsersResponse* resp) {
  return h_.ListUsers(CallOf(ctx), resp);
}

grpc::Status LocalService::Backup(grpc::ServerContext* ctx,
                                  const kovra::local::v1::BackupRequest* req,
                                  grpc::ServerWriter<kovra::local::v1::BackupChunk>* w) {
  ChunkWriter sink(w);
  return h_.Backup(CallOf(ctx), *req, sink);
}

grpc::Status LocalService::Info(grpc::ServerContext* ctx, const kovra::local::v1::InfoRequest*,
                                kovra::local::v1::InfoResponse* resp) {
  return h_.Info(CallOf(ctx), resp);
}

grpc::Status LocalService::ChangeKey(grpc::ServerContext* ctx,
                                     const kovra::local::v1::ChangeKeyRequest* req,
                                     kovra::local::v1::ChangeKeyResponse*) {
  return h_.ChangeKey(CallOf(ctx), *req);
}

}  // namespace kovra::server

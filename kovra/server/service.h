#pragma once
// The generated RPC service over a Handler: decodes the call's metadata and forwards.

#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/sync_stream.h>

#include "kovra/server/handler.h"
#include "kovra/local/v1/admin.grpc.pb.h"
#include "kovra/v1/kovra.grpc.pb.h"

namespace kovra::server {

// Exec sends the bytes of its pieces as the handler writes them (answer.h): its method is
// served as raw bytes, its request parsed here as gRPC's own handler parses it.
class Service final : public kovra::v1::Kovra::Service {
 public:
  explicit Service(Handler& h);

  grpc::Status Authenticate(grpc::ServerContext* ctx, const kovra::v1::AuthenticateRequest* req,
                            kovra::v1::AuthenticateResponse* resp) override;
  grpc::Status Logout(grpc::ServerContext* ctx, const kovra::v1::LogoutRequest*,
                      kovra::v1::LogoutResponse*) override;
  grpc::Status ListSchemas(grpc::ServerContext* ctx, const kovra::v1::ListSchemasRequest*,
                           kovra::v1::ListSchemasResponse* resp) override;
  grpc::Status CreateUser(grpc::ServerContext* ctx, const kovra::v1::CreateUserRequest* req,
                          kovra::v1::AdminResponse*) override;
  grpc::Status SetPassword(grpc::ServerContext* ctx, const kovra::v1::SetPasswordRequest* req,
                           kovra::v1::AdminResponse*) override;
  grpc::Status DropUser(grpc::ServerContext* ctx, const kovra::v1::DropUserRequest* req,
                        kovra::v1::AdminResponse*) override;
  grpc::Status Grant(grpc::ServerContext* ctx, const kovra::v1::GrantRequest* req,
                     kovra::v1::AdminResponse*) override;
  grpc::Status Revoke(grpc::ServerContext* ctx, const kovra::v1::RevokeRequest* req,
                      kovra::v1::AdminResponse*) override;
  grpc::Status ListUsers(grpc::ServerContext* ctx, const kovra::v1::ListUsersRequest*,
                         kovra::v1::ListUsersResponse* resp) override;

 private:
  grpc::Status RawExec(grpc::ServerContext* ctx,
                       grpc::ServerSplitStreamer<grpc::ByteBuffer, grpc::ByteBuffer>* stream);
  Handler& h_;
};

// The administration that only a container's own socket registers (never a network listener).
class LocalService final : public kovra::local::v1::LocalAdmin::Service {
 public:
  explicit LocalService(Handler& h) : h_(h) {}

  grpc::Status Backup(grpc::ServerContext* ctx, const kovra::local::v1::BackupRequest* req,
                      grpc::ServerWriter<kovra::local::v1::BackupChunk>* w) override;
  grpc::Status Info(grpc::ServerContext* ctx, const kovra::local::v1::InfoRequest*,
                    kovra::local::v1::InfoResponse* resp) override;
  grpc::Status ChangeKey(grpc::ServerContext* ctx, const kovra::local::v1::ChangeKeyRequest* req,
                         kovra::local::v1::ChangeKeyResponse*) override;

 private:
  Handler& h_;
};

}  // namespace kovra::server

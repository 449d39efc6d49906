/*
 * Runs the administration RPCs of a container's own socket for a session that already holds a
 * token. A call makes a stub on the client's first connection, fills a new ClientContext through
 * Prepare, and passes the final gRPC status through FromStatus and coded. Backup differs in that
 * it streams: it feeds chunks to the caller's `write` until the stream ends or `write` fails.
 */
#include "kovra/client/local_admin.h"

#include <grpcpp/client_context.h>

#include "kovra/client/state.h"
#include "kovra/client/wire.h"
#include "kovra/local/v1/admin.grpc.pb.h"

namespace kovra::client {

namespace {

// A ClientContext serves one RPC only, so callers make a new one each time. Without a deadline in
// `ctx` the call has no time limit.
void Prepare(grpc::ClientContext& cc, const Context& ctx, const std::string& token) {
  if (ctx.Deadline) cc.set_deadline(*ctx.Deadline);
  for (const auto& [k, v] : ctx.Metadata) cc.AddMetadata(k, v);
  cc.AddMetadata("authorization", "Bearer " + token);
}

}  // namespace

Status LocalAdmin::Backup(const Session& s, const Context& ctx, std::string_view passphrase,
                          const std::function<Status(std::string_view)>& write) {
  auto stub = kovra::local::v1::LocalAdmin::NewStub(s.client_->lines.front()->channel);
  kovra::local::v1::BackupRequest req;
  req.set_passphrase(std::string(passphrase));
  grpc::ClientContext cc;
  Prepare(cc, ctx, s.token_);
  auto reader = stub->Backup(&cc, req);
  kovra::local::v1::BackupChunk chunk;
  while (reader->Read(&chunk)) {
    if (auto st = write(chunk.data()); !st) {
      // Cancel first: Finish waits for the stream to end, which it would not do while chunks are
      // still unread. Its status is dropped, because the caller needs the error from `write`.
      cc.TryCancel();
      reader->Finish();
      return st;
    }
  }
  // Read returns false at the end and on a failure alike, so only this status tells whether the
  // chunks already written make a whole backup.
  return coded(FromStatus(reader->Finish()));
}

Outcome<kovra::local::v1::InfoResponse> LocalAdmin::Info(const Session& s, const Context& ctx) {
  auto stub = kovra::local::v1::LocalAdmin::NewStub(s.client_->lines.front()->channel);
  grpc::ClientContext cc;
  Prepare(cc, ctx, s.token_);
  kovra::local::v1::InfoResponse resp;
  if (auto st = stub->Info(&cc, {}, &resp); !st.ok()) return coded(FromStatus(st));
  return resp;
}

Status LocalAdmin::ChangeKey(const Session& s, const Context& ctx, bool keychain,
                             std::string_view passphrase) {
  auto stub = kovra::local::v1::LocalAdmin::NewStub(s.client_->lines.front()->channel);
  kovra::local::v1::ChangeKeyRequest req;
  req.set_keychain(keychain);
  req.set_new_passphrase(std::string(passphrase));
  grpc::ClientContext cc;
  Prepare(cc, ctx, s.token_);
  kovra::local::v1::ChangeKeyResponse resp;
  return coded(FromStatus(stub->ChangeKey(&cc, req, &resp)));
}

}  // namespace kovra::client

/*
 * Looks up an error's gRPC code.
 */
#include "kovra/client/rpc_status.h"

namespace kovra::client {

grpc::StatusCode CodeOf(const tavik::base::Error& err) {
  const auto* s = err.As<RpcStatus>();
  // OK can also mean an error without RpcStatus.
  return s ? s->code : grpc::StatusCode::OK;
}

}  // namespace kovra::client

#pragma once

#include <grpcpp/support/status_code_enum.h>

#include <string>

#include "base/error.h"

namespace kovra::client {

// An RPC status kept inside an error, so callers can still read its code after wrapping.
struct RpcStatus : tavik::base::ErrorDetail {
  grpc::StatusCode code = grpc::StatusCode::OK;
  std::string message;
  std::string details;  // the serialized status record with its details
};

// The RPC status code carried along `err`'s chain, or OK.
grpc::StatusCode CodeOf(const tavik::base::Error& err);

}  // namespace kovra::client

#pragma once

#include <string>

#include <grpcpp/support/status.h>

#include "base/error.h"
#include "base/result.h"
#include "kovra/client/client.h"
#include "kovra/client/rpc_status.h"
#include "kovra/v1/kovra.pb.h"

namespace kovra::client {

// The error for a failed status; no error for OK.
tavik::base::Error FromStatus(const grpc::Status& st);

// An RPC error carrying an error info of domain "kovra" becomes the engine's coded error.
tavik::base::Error coded(const tavik::base::Error& err);

// A script parameter in its protocol form, or the error naming its unsupported type.
tavik::base::Result<kovra::v1::Value> toValue(const Arg& arg);

}  // namespace kovra::client

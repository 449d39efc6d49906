// Reads arbitrary bytes as what a remote Kovra server answers: the streamed answers of a script,
// a login, a list of users, and the details of a failed call.
#include <grpcpp/support/status.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "kovra/client/wire.h"

namespace {

using kovra::client::AnswerFolder;

// answers := {length:2 (big-endian) message}; each message an ExecResponse, folded in order.
void Fold(const uint8_t* data, size_t size) {
  AnswerFolder folder;
  while (size >= 2) {
    const size_t n = std::min<size_t>(size - 2, size_t{data[0]} << 8 | data[1]);
    kovra::v1::ExecResponse resp;
    const bool parsed = resp.ParseFromArray(data + 2, static_cast<int>(n));
    data += 2 + n;
    size -= 2 + n;
    if (parsed && !folder.Add(resp)) return;
  }
  // Every typed row stands beside a row of cells.
  for (const auto& r : folder.results()) {
    if (r.Values.size() > r.Rows.size()) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0] % 4;
  ++data;
  --size;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  switch (mode) {
    case 0:
      Fold(data, size);
      break;
    case 1: {
      kovra::v1::AuthenticateResponse resp;
      if (resp.ParseFromString(bytes)) (void)kovra::client::FromUnix(resp.expires_unix(), "expiry");
      break;
    }
    case 2: {
      kovra::v1::ListUsersResponse resp;
      if (resp.ParseFromString(bytes)) (void)kovra::client::FromUsers(resp);
      break;
    }
    case 3:
      // The serialized status record a failed call carries in its trailers.
      (void)kovra::client::coded(
          kovra::client::FromStatus(grpc::Status(grpc::StatusCode::NOT_FOUND, "x", bytes)));
      break;
  }
  return 0;
}

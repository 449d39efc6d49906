#pragma once

#include <atomic>
#include <memory>
#include <string>

#include <grpcpp/channel.h>

#include "kovra/client/client.h"
#include "kovra/v1/kovra.grpc.pb.h"

namespace kovra::client {

// The connection a client and its sessions share; gRPC's runtime lives as long as it does.
struct Client::State {
  State();
  ~State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<kovra::v1::Kovra::Stub> stub;
  std::atomic<int> execs{0};  // Exec calls in flight
};

}  // namespace kovra::client

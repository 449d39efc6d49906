#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/impl/rpc_method.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kovra/client/client.h"
#include "kovra/v1/kovra.grpc.pb.h"

namespace kovra::client {

// The connections a client and its sessions share; gRPC's runtime lives as long as it does.
struct Client::State {
  State();
  ~State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // One connection, its stub and Exec bound to it, the method whose answers the client reads
  // as bytes (piece.h) rather than as messages.
  struct Line {
    std::shared_ptr<grpc::Channel> channel;
    std::unique_ptr<kovra::v1::Kovra::Stub> stub;
    std::unique_ptr<grpc::internal::RpcMethod> exec;
    std::atomic<int> calls{0};  // calls in flight
  };
  // Every channel its own connection; none is opened before its first call.
  void Bind(std::vector<std::shared_ptr<grpc::Channel>> channels);
  std::vector<std::unique_ptr<Line>> lines;

  // The line for one call, counted in flight until Leave: the calling thread's own line (each
  // thread keeps to one) or else any other with no call in flight, so that the call is read
  // alone on its connection; when every line is busy, the least busy. `alone`: no other call
  // was in flight on it. Threads safe.
  Line& Enter(bool* alone);
  static void Leave(Line& line) { line.calls.fetch_sub(1, std::memory_order_relaxed); }

  // A call is driven on its caller's thread through a completion queue of its own, taken from
  // here and put back when the call has ended with nothing left on it: a queue costs a pollset
  // to make, and the next call on any thread may reuse it.
  std::unique_ptr<grpc::CompletionQueue> TakeQueue();
  void PutQueue(std::unique_ptr<grpc::CompletionQueue> cq);

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<grpc::CompletionQueue>> idle_;  // under mu_
};

}  // namespace kovra::client

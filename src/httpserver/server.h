#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "httpserver/document.h"

namespace tavik::httpserver {

// Settings fixed when the server is built.
struct Config {
  int64_t port = 0;                                // 0 picks a free port (see Server::Addr)
  std::string host;                                // empty binds every interface
  bool compress = false;                           // gzip answers to clients that accept it
  std::chrono::milliseconds read_timeout{15000};   // to read one whole request
  std::chrono::milliseconds write_timeout{30000};  // to write one answer
  bool production = false;  // 500 answers carry an incident identifier, not the error

  // Limits beyond the two above. A time limit of zero means none.
  std::chrono::milliseconds idle_timeout{15000};     // a kept-alive connection waits this long
  std::chrono::milliseconds shutdown_timeout{5000};  // graceful stop deadline
  size_t max_body_bytes = size_t{10} << 20;          // longer bodies are answered 413
  // Past either, a request is answered 431. Each field costs the request value a table entry,
  // and no client needs many: a browser sends a few dozen at most.
  size_t max_header_bytes = size_t{64} << 10;
  size_t max_header_fields = 100;
  // From a request's first byte to the end of its header; the body has the rest of
  // read_timeout. Short: a client that trickles its header holds a connection for this long.
  std::chrono::milliseconds header_timeout{5000};
  // Open connections from one client address; past it a new one is answered 503 and closed,
  // so that one client cannot take every descriptor. Zero: no limit.
  size_t max_conns_per_client = 256;
  // Clients not held to max_conns_per_client: a reverse proxy in front brings every visitor's
  // requests from its one address. Called on the accepting lane with the address alone.
  std::function<bool(std::string_view client)> uncounted_client{};
  size_t max_renders = 512;  // renders at once; accepting pauses while they are all busy
  size_t render_stack_bytes = size_t{64} << 20;
  int io_threads = 0;  // lanes; 0: one per processor the process may use
  // With one lane per processor the process may use, each lane's thread keeps to its own
  // processor: on a busy machine the scheduler otherwise stacks lanes on a few processors.
  bool pin_lanes = true;
  // A render running longer is asked to stop and answered with a 500; zero: the write timeout.
  std::chrono::milliseconds render_timeout{0};
};

// Marks the error Wait returns when requests were still running at the shutdown deadline.
struct ShutdownDeadline : base::ErrorDetail {};

// The HTTP/1.1 front of one served application: binds, serves every connection and renders
// every request on large-stack threads, one lane per processor (see Lanes), and stops
// gracefully.
class Server {
 public:
  Server(Config config, Handlers handlers);
  // Stops serving (as Wait does on a stop) when Wait was not called.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listener; clients may connect from now on, but nothing is read before Serve.
  // Raises the process's soft limit of open files to its hard limit first.
  base::Status Bind();
  // Starts accepting and serving on the bound listener; does nothing when not bound.
  void Serve();
  // Blocks until `stop` is requested or serving fails. On a stop, closes the listener and idle
  // connections and lets running requests finish within the shutdown deadline; after it, the
  // deadline error is returned once every render has ended (renders are asked to stop through
  // Request::stop). Never returns while a render is running.
  base::Status Wait(std::stop_token stop);

  // The bound address as "host:port" ("[::]:3000"), empty before Bind.
  std::string Addr() const;
  const Config& config() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavik::httpserver

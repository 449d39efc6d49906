// Serves a fixed 1 KB page through the document server's full path (render pool included)
// until SIGINT or SIGTERM. Usage: httpserver_stub PORT [IO_THREADS] [PAGE_FILE]
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stop_token>
#include <string>
#include <thread>

#include "httpserver/server.h"

// Runs the server with a render handler that answers from one page held in memory. The signals are
// blocked before the server's threads exist, so those threads inherit the mask and the signal is
// left for the one thread in sigwait. That thread requests a stop through the token given to Wait,
// whose result sets the exit status.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PORT [IO_THREADS] [PAGE_FILE]\n", argv[0]);
    return 2;
  }
  std::string page(1024, 'x');
  if (argc > 3) {
    std::ifstream in(argv[3], std::ios::binary);
    page.assign(std::istreambuf_iterator<char>(in), {});
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before any thread starts

  using namespace tavik::httpserver;
  Config config;
  config.host = "127.0.0.1";
  config.port = std::atoi(argv[1]);
  config.io_threads = argc > 2 ? std::atoi(argv[2]) : 0;
  // page is captured by reference, which holds because it is declared before the server and so
  // destroyed after it.
  Server server(config, Handlers{.render = [&page](ResponseWriter&, Request&) {
                  return tavik::base::Result<Rendered>(Rendered{page, 0, ""});
                }});
  if (auto s = server.Bind(); !s.ok()) {
    std::fprintf(stderr, "%s\n", s.error().Message().c_str());
    return 1;
  }
  std::stop_source stop;
  std::jthread signal_waiter([&] {
    int sig;
    sigwait(&signals, &sig);
    stop.request_stop();
  });
  server.Serve();
  std::fprintf(stderr, "serving on %s\n", server.Addr().c_str());
  const auto result = server.Wait(stop.get_token());
  return result.ok() ? 0 : 1;
}

// A GET of a 1 MB body from a loopback server: the script client (address checks, transfer,
// answer object) beside a bare libcurl easy transfer and the `curl` program on the same server.
// Run with --benchmark_enable_random_interleaving=true --benchmark_repetitions=5 to pair them.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "base/curl_api.h"
#include "httpclient/client.h"
#include "runtime/instance.h"
#include "runtime/object.h"

namespace {

using tavik::runtime::Value;

// Answers every connection with the same 1 MB body, then closes it.
class Server {
 public:
  // The socket listens before the constructor returns, so a client that connects at once is queued
  // even if the thread has not reached accept yet.
  Server() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len);
    ::listen(fd_, 64);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    // The zeroed address asked for port 0, which lets the kernel choose; getsockname has put the
    // chosen port into a, in network byte order.
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/mb";
    const std::string body(1 << 20, 'x');
    // Headers and body are joined once, so each connection only sends ready bytes. Content-Length
    // comes to 1048576.
    answer_ = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    // One thread serves connections one after another. A failed accept is the loop's sole way out.
    thread_ = std::jthread([this] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        char buf[4096];
        std::string req;
        // Reads to the blank line that ends the headers; a GET has no body to wait for. Searching
        // the whole of req finds the marker even when two reads split it.
        while (req.find("\r\n\r\n") == std::string::npos) {
          const ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          req.append(buf, static_cast<size_t>(n));
        }
        for (size_t sent = 0; sent < answer_.size();) {
          // send may take only part of the answer, so the next call resumes at the offset.
          // MSG_NOSIGNAL turns a client that has gone away into an error instead of a SIGPIPE that
          // would end the process.
          const ssize_t n = ::send(c, answer_.data() + sent, answer_.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += static_cast<size_t>(n);
        }
        ::close(c);
      }
    });
  }
  // Shutting the socket down makes a blocked accept fail and so ends the thread. The thread
  // watches no stop token, so without this the join in the jthread's destructor would keep
  // waiting.
  ~Server() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
  }
  const std::string& url() const { return url_; }

 private:
  int fd_;
  std::string url_;
  std::string answer_;
  // Declared last, so it is destroyed, and thereby joined, before the strings it reads.
  std::jthread thread_;
};

Server& TheServer() {
  static Server s;
  return s;
}

void BM_ScriptClientGet(benchmark::State& state) {
  const tavik::runtime::Context ctx(std::make_shared<tavik::runtime::ContextData>());
  auto client = tavik::httpclient::NewHTTPClient(ctx, {});
  const tavik::runtime::Native* get = client->AsInstance()->Methods.at("get").AsNative();
  const std::vector<Value> args = {tavik::runtime::NewStr(TheServer().url())};
  for (auto _ : state) {
    auto r = get->Fn(ctx, args);
    if (!r) state.SkipWithError("request failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ScriptClientGet)->Unit(benchmark::kMicrosecond)->UseRealTime();

// libcurl's write callback: it must return the full byte count, since any smaller number aborts
// the transfer.
size_t Keep(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

void BM_BareLibcurlGet(benchmark::State& state) {
  const tavik::base::CurlApi& api = **tavik::base::Curl();
  for (auto _ : state) {
    std::string body;
    // A new handle on each pass means a new connection on each pass, in line with a server that
    // closes after one answer.
    CURL* h = api.easy_init();
    api.easy_setopt(h, CURLOPT_URL, TheServer().url().c_str());
    api.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    api.easy_setopt(h, CURLOPT_WRITEFUNCTION, Keep);
    api.easy_setopt(h, CURLOPT_WRITEDATA, &body);
    if (api.easy_perform(h) != CURLE_OK) state.SkipWithError("request failed");
    api.easy_cleanup(h);
    benchmark::DoNotOptimize(body.data());
  }
}
BENCHMARK(BM_BareLibcurlGet)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The curl program, process start included.
void BM_CurlProgramGet(benchmark::State& state) {
  const std::string cmd = "curl -s -o /dev/null " + TheServer().url();
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("curl failed");
  }
}
BENCHMARK(BM_CurlProgramGet)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

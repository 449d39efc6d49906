// Raw request bytes from a client through the real server: its HTTP parser, then the request
// value built from what it read (path, query, headers, cookies, forms) and the one path that
// every matcher reads. Nothing may crash or hang, every answer must be HTTP, and the request
// value must hold what its readers rely on. The server runs once, in this process, on a loopback
// port; each input is one connection that the client half-closes after sending.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "base/utf8.h"
#include "httpserver/server.h"
#include "router/pattern.h"
#include "runtime/heap.h"
#include "runtime/instance.h"
#include "runtime/object.h"
#include "served.h"
#include "web/form.h"
#include "web/request.h"

namespace {

namespace hs = tavik::httpserver;
using tavik::runtime::Value;
using tavik::runtime::ValueKind;

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "request value: %s\n", what);
  std::abort();
}

const Value& Field(const Value& request, std::string_view name) {
  const Value* v = request.AsInstance()->Fields->Get(name);
  Check(v != nullptr, "a field is missing");
  return *v;
}

// An object of texts, at most `max_entries`; query and form names ascend strictly, header names
// are lower case (and follow their canonical forms' order, which lowering may change).
void CheckTable(const Value& v, size_t max_entries, bool header_names) {
  const tavik::runtime::Object* o = v.AsObject();
  Check(o != nullptr, "a table is an object");
  Check(o->Entries().size() <= max_entries, "a table keeps at most its cap");
  const std::string* last = nullptr;
  for (const auto& [name, value] : o->Entries()) {
    Check(value.is(ValueKind::Str), "table values are texts");
    if (last != nullptr && !header_names) Check(*last < name, "names ascend");
    last = &name;
    if (header_names) {
      for (const char ch : name) Check(ch < 'A' || ch > 'Z', "header names are lower case");
    }
  }
}

void CheckRequestValue(const hs::Request& r, const Value& v) {
  Check(Field(v, "method").text() == r.method, "method as received");
  const Value& path = Field(v, "path");
  Check(path.is(ValueKind::Str), "path is a text");
  const std::string canonical = tavik::router::CanonicalPath(path.text());
  Check(canonical.front() == '/' && tavik::router::CanonicalPath(canonical) == canonical,
        "the path every matcher reads is canonical");
  CheckTable(Field(v, "query"), tavik::web::kMaxFormFields, false);
  CheckTable(Field(v, "headers"), SIZE_MAX, true);
  Check(Field(v, "headers").AsObject()->Get("host") == nullptr, "the Host line is not a header");
  CheckTable(Field(v, "form_data"), tavik::web::kMaxFormFields, false);
  const tavik::runtime::Object* cookies = Field(v, "cookies").AsObject();
  Check(cookies != nullptr, "cookies are an object");
  for (const auto& [name, value] : cookies->Entries()) {
    Check(value.is(ValueKind::Str), "cookie values are texts");
    Check(!name.empty(), "cookie names are not empty");
  }
  const std::string_view body = Field(v, "body").text();
  Check(body.size() <= (size_t{10} << 20), "the body is cut at 10 MiB");
  Check(std::string_view(r.body).starts_with(body), "the body is what was read");
  Check(Field(v, "files").AsObject() != nullptr, "files are an object");
}

class Served {
 public:
  Served() {
    hs::Config c;
    c.host = "127.0.0.1";
    c.io_threads = 1;
    c.read_timeout = std::chrono::milliseconds(5000);
    server_ = std::make_unique<hs::Server>(
        c, hs::Handlers{.render = [](hs::ResponseWriter&,
                                     hs::Request& r) -> tavik::base::Result<hs::Rendered> {
          tavik::runtime::Heap heap;
          const tavik::runtime::HeapScope scope(&heap);
          CheckRequestValue(r, tavik::web::RequestValue(r));
          return hs::Rendered{"ok", 200, "text/plain"};
        }});
    Check(server_->Bind().ok(), "the server binds");
    const std::string addr = server_->Addr();
    port_ = std::stoi(addr.substr(addr.rfind(':') + 1));
    server_->Serve();
    waiter_ = std::jthread([this](std::stop_token stop) { (void)server_->Wait(stop); });
  }
  int port() const { return port_; }

 private:
  std::unique_ptr<hs::Server> server_;
  int port_ = 0;
  std::jthread waiter_;
};

// Sends `bytes`, half-closes, and reads the answer until the server closes.
std::string RoundTrip(int port, std::string_view bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  Check(fd >= 0, "a socket");
  // The client closes first, so each connection leaves its end in TIME_WAIT for a minute, tens
  // of thousands of ports at this pace: marked reusable, they neither stop the kernel from
  // reusing them for the next connection nor stop other programs' servers from binding them.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("connect");
    Check(false, "connects");
  }
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may close early on a bad request
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buf[16384];
  for (;;) {
    if (!tavik::fuzzing::PollRunnable(fd, std::chrono::seconds(20))) {
      std::fprintf(stderr, "no close after %zu bytes of answers: %.200s\n", answer.size(),
                   answer.c_str());
      Check(false, "the server answers and closes a half-closed connection");
    }
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return answer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Served* served = new Served();  // lives for the process, as the server does
  const std::string answer =
      RoundTrip(served->port(), std::string_view(reinterpret_cast<const char*>(data), size));
  Check(answer.empty() || answer.starts_with("HTTP/1."), "answers are HTTP");
  return 0;
}

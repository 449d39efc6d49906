#include "redisclient/client.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

#include "base/format.h"

namespace tavik::redisclient {

namespace {

using Clock = std::chrono::steady_clock;

// The longest a blocking receive waits before the deadline is looked at again. The kernel counts
// it in clock ticks, so it may end up to kSliceSlack later; within that much of the deadline the
// wait is left to poll, which keeps the deadline to the millisecond.
constexpr std::chrono::milliseconds kReceiveSlice{50};
constexpr std::chrono::milliseconds kSliceSlack{20};

// Milliseconds left until `deadline`, rounded up; 0 or less when it has passed.
int MillisLeft(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<int64_t>(ms, 1 << 30));
}

// Waits until `fd` is ready for `events` or the deadline passes (false).
base::Result<bool> WaitReady(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const int ms = MillisLeft(deadline);
    if (ms <= 0) return false;
    pollfd p{fd, events, 0};
    const int rc = ::poll(&p, 1, ms);
    if (rc > 0) return true;
    if (rc == 0) continue;  // re-check the clock: poll may wake early
    if (errno != EINTR) return base::Error(std::strerror(errno));
  }
}

// A non-blocking TCP connection to `ai`, made within the deadline.
base::Result<base::UniqueFd> ConnectOne(const addrinfo& ai, Clock::time_point deadline) {
  base::UniqueFd fd(
      ::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol));
  if (!fd.valid()) return base::Errorf("socket: %s", std::strerror(errno));
  if (::connect(fd.get(), ai.ai_addr, ai.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return base::Errorf("connect: %s", std::strerror(errno));
    base::Result<bool> ready = WaitReady(fd.get(), POLLOUT, deadline);
    if (!ready) return ready.error();
    if (!*ready) return base::Error("i/o timeout");
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return base::Errorf("connect: %s", std::strerror(err));
  }
  const int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // From here on the socket blocks, each receive for at most one slice: a reply is then waited
  // for and read in one call. Sends and peeks say MSG_DONTWAIT for themselves.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return base::Errorf("fcntl: %s", std::strerror(errno));
  }
  const timeval slice{0, std::chrono::microseconds(kReceiveSlice).count()};
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice) != 0) {
    return base::Errorf("setsockopt: %s", std::strerror(errno));
  }
  return fd;
}

// The host to resolve: the options' host, or localhost when blank.
std::string DialHost(const Options& o) {
  std::string addr = o.Addr();
  addr.erase(addr.rfind(':'));
  if (addr.size() >= 2 && addr.front() == '[' && addr.back() == ']') {
    addr = addr.substr(1, addr.size() - 2);
  }
  return addr;
}

// `word` in upper case in `buf`, or empty when it is longer than any command word tracked.
std::string_view Upper(std::string_view word, char (&buf)[16]) {
  if (word.size() > sizeof buf) return {};
  for (size_t i = 0; i < word.size(); ++i) {
    const char c = word[i];
    buf[i] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return {buf, word.size()};
}

// Commands after which a connection no longer stands as it was dialled: another login,
// database or protocol, a subscriber or monitor stream, replication, cluster read modes, or a
// connection closed by the server.
constexpr std::string_view kStateChanging[] = {
    "AUTH",        "SELECT",       "HELLO",        "RESET",     "QUIT",       "MONITOR",
    "SYNC",        "PSYNC",        "REPLCONF",     "SUBSCRIBE", "PSUBSCRIBE", "SSUBSCRIBE",
    "UNSUBSCRIBE", "PUNSUBSCRIBE", "SUNSUBSCRIBE", "READONLY",  "READWRITE",  "ASKING"};

// CLIENT subcommands that only read or act on the server (or on other connections).
constexpr std::string_view kClientReadOnly[] = {"ID",       "INFO",         "GETNAME", "LIST",
                                                "KILL",     "UNBLOCK",      "PAUSE",   "UNPAUSE",
                                                "GETREDIR", "TRACKINGINFO", "HELP"};

bool OneOf(std::string_view word, std::span<const std::string_view> set) {
  return std::find(set.begin(), set.end(), word) != set.end();
}

void AppendDecimal(std::string& out, size_t n) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, end);
}

}  // namespace

Client::Client(Key, base::UniqueFd fd, std::string addr, std::chrono::milliseconds timeout)
    : fd_(std::move(fd)),
      addr_(std::move(addr)),
      timeout_(timeout),
      reader_([this](char* buf, size_t cap) { return ReadSome(buf, cap); }) {}

Client::~Client() = default;

base::Result<std::shared_ptr<Client>> Client::Dial(const Options& options) {
  const std::string addr = options.Addr();
  const auto limit = options.dial_timeout.count() > 0 ? options.dial_timeout : kDefaultDialTimeout;
  const Clock::time_point deadline = Clock::now() + limit;
  const std::string host = DialHost(options);
  const std::string port = std::to_string(options.port > 0 ? options.port : kDefaultPort);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return base::Errorf("dial tcp %s: lookup %s: %s", addr, host, ::gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  base::Error last;
  base::UniqueFd fd;
  for (const addrinfo* ai = list.get(); ai; ai = ai->ai_next) {
    base::Result<base::UniqueFd> one = ConnectOne(*ai, deadline);
    if (one) {
      fd = std::move(*one);
      break;
    }
    last = one.error();
  }
  if (!fd.valid()) {
    return base::Errorf("dial tcp %s: %s", addr, last ? last.Message() : "no address");
  }

  const auto timeout = options.timeout.count() > 0 ? options.timeout : kDefaultTimeout;
  auto client = std::make_shared<Client>(Key{}, std::move(fd), addr, timeout);
  base::Result<Reply> step = Reply{};
  if (!options.password.empty()) {
    step = options.username.empty() ? client->Do({"AUTH", options.password})
                                    : client->Do({"AUTH", options.username, options.password});
  }
  if (step && options.db != 0) {
    const std::string db = std::to_string(options.db);
    step = client->Do({"SELECT", db});
  }
  if (!step) {
    (void)client->Close();
    return step.error();
  }
  client->changed_ = false;  // the login and database asked for are where it stands now
  return client;
}

base::Result<Reply> Client::Do(std::span<const std::string_view> args) {
  if (args.empty()) return base::Error("bos komut");
  std::lock_guard lock(mu_);
  if (closed_) return base::Error("redis baglantisi kapali");
  base::Result<Reply> reply = DoLocked(args);
  const bool ok = static_cast<bool>(reply);
  if (!ok && !AsServerError(reply.error())) {
    (void)CloseLocked();
  } else {
    Track(args, ok);
  }
  return reply;
}

void Client::Track(std::span<const std::string_view> args, bool ok) {
  char buf[16];
  const std::string_view word = Upper(args[0], buf);
  if (word.empty()) return;
  if (word == "MULTI") {
    in_multi_ = true;  // also when refused: a nested MULTI leaves the first one open
  } else if (word == "EXEC" || word == "DISCARD") {
    in_multi_ = false;
    if (ok) watching_ = false;  // a refused one may not have cleared the watched keys
  } else if (word == "WATCH") {
    watching_ = true;
  } else if (word == "UNWATCH") {
    if (ok && !in_multi_) watching_ = false;  // inside MULTI it is only queued
  } else if (word == "CLIENT") {
    char sub_buf[16];
    const std::string_view sub = args.size() > 1 ? Upper(args[1], sub_buf) : std::string_view();
    if (!OneOf(sub, kClientReadOnly)) changed_ = true;
  } else if (OneOf(word, kStateChanging)) {
    changed_ = true;
  }
}

bool Client::Reusable() {
  std::lock_guard lock(mu_);
  return !closed_ && !changed_ && !in_multi_ && !watching_;
}

bool Client::IdleAlive() {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  char c;
  for (;;) {
    const ssize_t n = ::recv(fd_.get(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    // 0: the server closed it; a byte: something nobody asked for, the stream is out of step.
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

base::Result<Reply> Client::DoLocked(std::span<const std::string_view> args) {
  deadline_ = Clock::now() + timeout_;
  out_.clear();
  out_ += '*';
  AppendDecimal(out_, args.size());
  out_ += "\r\n";
  for (std::string_view a : args) {
    out_ += '$';
    AppendDecimal(out_, a.size());
    out_ += "\r\n";
    out_ += a;
    out_ += "\r\n";
  }
  if (auto st = WriteAll(out_); !st) return st.error();
  if (out_.capacity() > 64 * 1024) std::string().swap(out_);  // keep no large command around
  return reader_.Read();
}

base::Status Client::WriteAll(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      base::Result<bool> ready = WaitReady(fd_.get(), POLLOUT, deadline_);
      if (!ready) return base::Errorf("write tcp %s: %v", addr_, ready.error());
      if (!*ready) return base::Errorf("write tcp %s: i/o timeout", addr_);
      continue;
    }
    return base::Errorf("write tcp %s: %s", addr_, std::strerror(errno));
  }
  return {};
}

base::Result<size_t> Client::ReadSome(char* buf, size_t cap) {
  // Far from the deadline one blocking receive both waits for the reply and reads it (it gives
  // up after a slice, and the loop looks at the clock again); near it, poll waits exactly.
  for (;;) {
    const bool far = deadline_ - Clock::now() > kReceiveSlice + kSliceSlack;
    const ssize_t n = ::recv(fd_.get(), buf, cap, far ? 0 : MSG_DONTWAIT);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return base::Errorf("read tcp %s: %s", addr_, std::strerror(errno));
    }
    if (far) continue;
    base::Result<bool> ready = WaitReady(fd_.get(), POLLIN, deadline_);
    if (!ready) return base::Errorf("read tcp %s: %v", addr_, ready.error());
    if (!*ready) return base::Errorf("read tcp %s: i/o timeout", addr_);
  }
}

base::Status Client::Close() {
  std::lock_guard lock(mu_);
  return CloseLocked();
}

base::Status Client::CloseLocked() {
  if (closed_) return {};
  closed_ = true;
  if (::close(fd_.Release()) != 0) return base::Error(std::strerror(errno));
  return {};
}

bool Client::IsClosed() {
  std::lock_guard lock(mu_);
  return closed_;
}

}  // namespace tavik::redisclient

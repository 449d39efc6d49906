#include "httpserver/server.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/cpus.h"
#include "base/format.h"
#include "httpserver/connection.h"
#include "httpserver/lanes.h"
#include "httpserver/server_state.h"

namespace tavik::httpserver {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using base::Error;
using base::Errorf;
using base::Status;

namespace {

// "Address already in use" -> "address already in use", as system errors read in messages.
std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

bool Retryable(const boost::system::error_code& ec) {
  using boost::system::errc::errc_t;
  switch (static_cast<errc_t>(ec.value())) {
    case errc_t::too_many_files_open:
    case errc_t::too_many_files_open_in_system:
    case errc_t::no_buffer_space:
    case errc_t::not_enough_memory:
    case errc_t::connection_aborted:
    case errc_t::interrupted:
    case errc_t::resource_unavailable_try_again:
    case errc_t::protocol_error:
      return ec.category() == boost::system::system_category();
    default:
      return false;
  }
}

// One descriptor per connection: the soft limit a shell leaves (often 1024) locks new clients
// out long before the machine runs short of descriptors. Raised once, to the hard limit.
void RaiseOpenFileLimit() {
  static std::once_flag once;
  std::call_once(once, [] {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
      rl.rlim_cur = rl.rlim_max;
      (void)::setrlimit(RLIMIT_NOFILE, &rl);
    }
  });
}

Error DeadlineError() {
  return Error("context deadline exceeded", std::make_shared<ShutdownDeadline>());
}

// The lanes' settings from the server's.
Lanes::Options LaneOptions(const Config& c) {
  Lanes::Options o;
  o.lanes = c.io_threads > 0 ? static_cast<size_t>(c.io_threads) : tavik::base::UsableCpus();
  o.pin = c.pin_lanes;
  o.max_renders = std::max<size_t>(1, c.max_renders);
  // Every lane keeps a runner of its own while all the slots' renders block.
  o.max_threads = o.max_renders + o.lanes;
  o.stack_bytes = c.render_stack_bytes;
  o.render_limit = c.render_timeout.count() > 0 ? c.render_timeout : c.write_timeout;
  return o;
}

// How often connections are looked at for a passed time limit: often enough that the shortest
// limit is kept to within an eighth of itself.
std::chrono::milliseconds SweepEvery(const Config& c) {
  std::chrono::milliseconds shortest{500};  // a lingering close
  for (const auto limit : {c.read_timeout, c.header_timeout, c.write_timeout, c.idle_timeout}) {
    if (limit.count() > 0) shortest = std::min(shortest, limit);
  }
  return std::clamp(shortest / 8, std::chrono::milliseconds(5), std::chrono::milliseconds(100));
}

}  // namespace

struct Server::Impl {
  Impl(Config config, Handlers handlers)
      : state(std::make_shared<ServerState>(std::move(config), std::move(handlers))),
        lanes(LaneOptions(state->config)),
        accept_strand(net::make_strand(lanes.lane(0))),
        backoff(accept_strand) {
    state->lanes = &lanes;
    lanes.OnRenderEnd([this] { OnRenderEnd(); });
  }

  std::string Address() const {
    const Config& c = state->config;
    if (c.host.find(':') != std::string::npos) return base::Sprintf("[%s]:%d", c.host, c.port);
    return base::Sprintf("%s:%d", c.host, c.port);
  }

  Status Bind();
  Status Listen(const tcp::endpoint& endpoint, const std::string& address);
  void Serve();
  Status Wait(std::stop_token stop);
  Status Shutdown(Error serve_error);
  void BeginShutdown();

  void DoAccept();
  void OnAccept(boost::system::error_code ec, Socket socket);
  void OnRenderEnd();
  // Closes connections past their time limits, on a thread of its own: a lane whose every
  // thread renders cannot hold up the limits of other lanes' connections.
  void Sweep(std::stop_token stop);
  void FinishServing(Error err);

  std::shared_ptr<ServerState> state;
  // First: the lanes' I/O contexts outlive the listener, the timers and every socket.
  Lanes lanes;
  size_t next_lane = 0;  // used on accept_strand
  net::strand<net::io_context::executor_type> accept_strand;
  std::optional<tcp::acceptor> acceptor;  // used on accept_strand once serving
  net::steady_timer backoff;
  std::chrono::milliseconds backoff_delay{0};
  std::atomic<bool> accept_paused = false;

  std::jthread sweeper;  // started by Serve, stopped by Shutdown

  mutable std::shared_mutex mu;  // guards the fields below
  std::string addr;
  bool bound = false;
  bool serving = false;
  bool stopped = false;
  Status result;  // what Wait returned
};

Status Server::Impl::Bind() {
  const Config& c = state->config;
  {
    std::shared_lock lock(mu);
    if (bound) return Error("sunucu zaten baglandi");
  }
  if (c.port < 0 || c.port > 65535) return Errorf("listen tcp: address %d: invalid port", c.port);
  RaiseOpenFileLimit();
  const auto port = static_cast<unsigned short>(c.port);
  const std::string address = Address();
  if (c.host.empty()) {
    // Dual-stack: IPv4 peers arrive as mapped addresses; fall back to IPv4 alone without IPv6.
    Status s = Listen(tcp::endpoint(tcp::v6(), port), address);
    if (s.ok()) return s;
    return Listen(tcp::endpoint(tcp::v4(), port), address);
  }
  boost::system::error_code ec;
  const net::ip::address literal = net::ip::make_address(c.host, ec);
  if (!ec) return Listen(tcp::endpoint(literal, port), address);
  tcp::resolver resolver(lanes.lane(0));
  const auto results = resolver.resolve(c.host, std::to_string(port), ec);
  if (ec || results.empty()) {
    return Errorf("listen tcp: lookup %s: %s", c.host, LowerFirst(ec.message()));
  }
  // Like a literal address, a name binds one address: its first IPv4 one when it has one.
  tcp::endpoint chosen = results.begin()->endpoint();
  for (const auto& r : results) {
    if (r.endpoint().address().is_v4()) {
      chosen = r.endpoint();
      break;
    }
  }
  return Listen(chosen, address);
}

Status Server::Impl::Listen(const tcp::endpoint& endpoint, const std::string& address) {
  tcp::acceptor a(accept_strand);
  boost::system::error_code ec;
  const char* op = "socket";
  a.open(endpoint.protocol(), ec);
  if (!ec) {
    op = "setsockopt";
    a.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec && endpoint.address().is_v6() && endpoint.address().is_unspecified()) {
      a.set_option(net::ip::v6_only(false), ec);
    }
  }
  if (!ec) {
    op = "bind";
    a.bind(endpoint, ec);
  }
  if (!ec) {
    op = "listen";
    a.listen(net::socket_base::max_listen_connections, ec);
  }
  if (ec) return Errorf("listen tcp %s: %s: %s", address, op, LowerFirst(ec.message()));
  const tcp::endpoint local = a.local_endpoint(ec);
  std::unique_lock lock(mu);
  addr = EndpointText(local);
  // A dual-stack listener names itself by its IPv6 form.
  if (local.address().is_v6() && local.address().is_unspecified()) {
    addr = "[::]:" + std::to_string(local.port());
  }
  acceptor.emplace(std::move(a));
  bound = true;
  return {};
}

void Server::Impl::Serve() {
  {
    std::unique_lock lock(mu);
    if (!bound || serving || stopped) return;
    serving = true;
  }
  // Nothing reads the serving lanes before the first accept, which is posted after this.
  if (Status st = lanes.Start(); !st.ok()) return FinishServing(st.error());
  sweeper = std::jthread([this](std::stop_token stop) { Sweep(stop); });
  net::post(accept_strand, [this] { DoAccept(); });
}

void Server::Impl::DoAccept() {
  if (!acceptor || !acceptor->is_open()) return;
  const auto& serving_lanes = lanes.Serving();
  net::io_context& lane = *serving_lanes[next_lane++ % serving_lanes.size()];
  acceptor->async_accept(
      net::make_strand(lane),
      [this](boost::system::error_code ec, Socket socket) { OnAccept(ec, std::move(socket)); });
}

void Server::Impl::OnAccept(boost::system::error_code ec, Socket socket) {
  bool shutting_down;
  {
    std::lock_guard lock(state->mu);
    shutting_down = state->shutting_down;
  }
  if (ec == net::error::operation_aborted || shutting_down) {
    FinishServing(Error());
    return;
  }
  if (ec) {
    if (!Retryable(ec)) {
      std::shared_lock lock(mu);
      FinishServing(Errorf("accept tcp %s: %s", addr, LowerFirst(ec.message())));
      return;
    }
    // Out of descriptors or memory for now: try again a little later, like a patient client.
    backoff_delay = std::clamp(backoff_delay * 2, std::chrono::milliseconds(5),
                               std::chrono::milliseconds(1000));
    backoff.expires_after(backoff_delay);
    backoff.async_wait([this](boost::system::error_code wait_ec) {
      if (wait_ec) return FinishServing(Error());
      DoAccept();
    });
    return;
  }
  backoff_delay = std::chrono::milliseconds(0);
  StartConnection(std::move(socket), state);
  // Back-pressure: with every render slot busy, leave new clients in the backlog.
  if (lanes.Rendering() >= state->config.max_renders) {
    accept_paused = true;
    lanes.WantRenderEnds(true);
    if (lanes.Rendering() >= state->config.max_renders) return;
    accept_paused = false;
    lanes.WantRenderEnds(false);
  }
  DoAccept();
}

void Server::Impl::OnRenderEnd() {
  if (!accept_paused) return;
  net::post(accept_strand, [this] {
    if (!accept_paused || lanes.Rendering() >= state->config.max_renders) return;
    accept_paused = false;
    lanes.WantRenderEnds(false);
    DoAccept();
  });
}

void Server::Impl::Sweep(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  const auto every = SweepEvery(state->config);
  while (!cv.wait_for(lock, stop, every, [] { return false; }) && !stop.stop_requested()) {
    const int64_t now = CoarseNow();
    for (const auto& c : state->Live()) c->ExpireBy(now);
  }
}

void Server::Impl::FinishServing(Error err) {
  {
    std::lock_guard lock(state->mu);
    if (!state->outcome) state->outcome = std::move(err);
  }
  state->cv.notify_all();
}

Status Server::Impl::Wait(std::stop_token stop) {
  {
    std::unique_lock lock(mu);
    if (!bound) return Error("sunucu baslatilmadi");
    if (stopped) return result;
  }
  std::optional<Error> failed;
  {
    // Taking the lock before notifying means the waiter cannot miss the stop.
    std::stop_callback wake(stop, [this] {
      { std::lock_guard lock(state->mu); }
      state->cv.notify_all();
    });
    std::unique_lock lock(state->mu);
    state->cv.wait(lock, [&] { return stop.stop_requested() || state->outcome.has_value(); });
    if (!stop.stop_requested()) failed = state->outcome;
  }
  Status s = Shutdown(failed.value_or(Error()));
  std::unique_lock lock(mu);
  stopped = true;
  result = s;
  return s;
}

void Server::Impl::BeginShutdown() {
  {
    std::lock_guard lock(state->mu);
    state->shutting_down = true;
    state->stopping = true;
  }
  bool was_serving;
  {
    std::shared_lock lock(mu);
    was_serving = serving;
  }
  if (was_serving) {
    net::post(accept_strand, [this] {
      boost::system::error_code ec;
      if (acceptor) acceptor->close(ec);
      backoff.cancel();
      FinishServing(Error());  // also when accepting was paused and nothing is pending
    });
  } else {
    // Nothing runs on the strand yet: the listener can close here.
    boost::system::error_code ec;
    if (acceptor) acceptor->close(ec);
    FinishServing(Error());
  }
  for (const auto& c : state->Live()) c->BeginShutdown();
}

Status Server::Impl::Shutdown(Error serve_error) {
  const auto deadline = std::chrono::steady_clock::now() + state->config.shutdown_timeout;
  BeginShutdown();
  bool drained;
  {
    std::unique_lock lock(state->mu);
    drained = state->cv.wait_until(
        lock, deadline, [&] { return state->conns.empty() && state->outcome.has_value(); });
  }
  if (!drained) {
    // Past the deadline: ask renders to end, drop every connection, and still wait for the
    // renders, which may use what the caller frees once Wait returns.
    lanes.AbandonRenders();
    for (const auto& c : state->Live()) c->ForceClose();
    lanes.WaitNoRenders();
    std::unique_lock lock(state->mu);
    state->cv.wait(lock, [&] { return state->conns.empty() && state->outcome.has_value(); });
  }
  lanes.WaitNoRenders();
  if (sweeper.joinable()) {
    sweeper.request_stop();
    sweeper.join();
  }
  lanes.Stop();
  if (serve_error) return serve_error;
  if (!drained) return DeadlineError();
  std::lock_guard lock(state->mu);
  if (state->outcome && state->outcome->IsError()) return *state->outcome;
  return {};
}

Server::Server(Config config, Handlers handlers)
    : impl_(std::make_unique<Impl>(std::move(config), std::move(handlers))) {}

Server::~Server() {
  bool running;
  {
    std::shared_lock lock(impl_->mu);
    running = impl_->bound && !impl_->stopped;
  }
  if (running) {
    std::stop_source stop;
    stop.request_stop();
    (void)impl_->Wait(stop.get_token());
  }
}

Status Server::Bind() { return impl_->Bind(); }
void Server::Serve() { impl_->Serve(); }
Status Server::Wait(std::stop_token stop) { return impl_->Wait(std::move(stop)); }

std::string Server::Addr() const {
  std::shared_lock lock(impl_->mu);
  return impl_->addr;
}

const Config& Server::config() const { return impl_->state->config; }

}  // namespace tavik::httpserver

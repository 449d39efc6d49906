#include "kovra/server/server.h"

#include <grpc/grpc.h>
#include <grpc/grpc_security.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/resource_quota.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/cpus.h"
#include "base/format.h"
#include "kovra/pb/grpc_locks.h"
#include "kovra/server/service.h"

// gRPC's SSL server credentials keep their TLS version bounds behind this exported member,
// which its public headers do not declare; it is the one way to refuse anything below TLS 1.3.
class grpc_ssl_server_credentials {
 public:
  void set_min_tls_version(grpc_tls_version version);
};

namespace kovra::server {

using tavik::base::Errorf;

namespace {

// Server credentials that accept TLS 1.3 only (gRPC's own builder offers no such bound).
class Tls13Credentials final : public grpc::ServerCredentials {
 public:
  Tls13Credentials(const std::string& cert, const std::string& key) {
    grpc_ssl_pem_key_cert_pair pair{key.c_str(), cert.c_str()};
    creds_ = grpc_ssl_server_credentials_create_ex(nullptr, &pair, 1,
                                                   GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE,
                                                   nullptr);
    reinterpret_cast<grpc_ssl_server_credentials*>(creds_)->set_min_tls_version(
        grpc_tls_version::TLS1_3);
  }
  ~Tls13Credentials() override { grpc_server_credentials_release(creds_); }
  void SetAuthMetadataProcessor(const std::shared_ptr<grpc::AuthMetadataProcessor>&) override {}

 private:
  int AddPortToServer(const std::string& addr, grpc_server* server) override {
    return grpc_server_add_http2_port(server, addr.c_str(), creds_);
  }
  grpc_server_credentials* creds_ = nullptr;
};

// One RPC server with its own handler: the TLS listeners share one, each socket has its own.
struct Group {
  std::unique_ptr<Handler> handler;
  std::unique_ptr<Service> service;
  std::unique_ptr<LocalService> local;  // a socket's only
  std::unique_ptr<grpc::Server> server;
};

// `network`: the listener that app servers keep busy (a socket serves the occasional tool).
void Configure(grpc::ServerBuilder& b, const Limits& l, bool network) {
  b.SetMaxReceiveMessageSize(static_cast<int>(std::min<size_t>(l.max_message_bytes, INT32_MAX)));
  b.SetMaxSendMessageSize(static_cast<int>(
      std::min<size_t>(std::max<size_t>(l.piece_bytes * 4, 64 << 20), INT32_MAX)));
  // Threads bound what a flood of calls can take: the statements plus room for logins.
  grpc::ResourceQuota quota("kovra");
  quota.SetMaxThreads(l.max_concurrent * 2 + 16);
  b.SetResourceQuota(quota);
  b.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, 100);
  if (!network) return;
  // No bandwidth probes: they made the server ping after nearly every request and the client
  // answer each ping, a frame more to write, read and decrypt on both sides per call. The
  // window they would grow is given at once instead: a request of the largest size fits it.
  b.AddChannelArgument(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  b.AddChannelArgument(
      GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES,
      static_cast<int>(std::clamp<size_t>(l.max_message_bytes, 64 << 10, 16 << 20)));
  // A thread that has answered a call polls for the next one rather than ending while fewer
  // than this many poll: with gRPC's default of two, a busy server starts and ends a thread
  // for nearly every call.
  b.SetSyncServerOption(grpc::ServerBuilder::MIN_POLLERS,
                        static_cast<int>(std::max<size_t>(2, tavik::base::UsableCpus())));
  b.SetSyncServerOption(grpc::ServerBuilder::MAX_POLLERS, l.max_concurrent + 16);
}

Status CheckSocketDir(const std::string& path) {
  const std::string dir = path.substr(0, path.rfind('/'));
  struct stat st {};
  if (::lstat(dir.empty() ? "/" : dir.c_str(), &st) != 0) {
    return Errorf("socket directory %s: %s", dir, std::strerror(errno));
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return Errorf("socket directory %s must be a directory of this user with mode 0700", dir);
  }
  // The holder of the container's lock is its only server: a socket found here was left by a
  // process that died.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return Errorf("%s exists and is not a socket", path);
    if (::unlink(path.c_str()) != 0) return Errorf("remove %s: %s", path, std::strerror(errno));
  }
  return Status();
}

}  // namespace

struct Server::Impl {
  std::unique_ptr<Databases> owned;  // OfferContainer's; outlives the groups that use it
  std::vector<Group> groups;
  std::vector<int> ports;
  std::vector<std::string> socket_paths;
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  bool stopped = false;
};

Outcome<std::unique_ptr<Server>> Server::Start(Databases& dbs, Options opt) {
  pb::SkipLockOrderChecks();
  auto impl = std::make_unique<Impl>();
  if (!opt.listen.empty()) {
    if (opt.cert_pem.empty() || opt.key_pem.empty()) {
      return Errorf("kovra server: a certificate and its key are needed to listen on a network");
    }
    Group g;
    g.handler = std::make_unique<Handler>(dbs, opt.limits, opt.log);
    g.service = std::make_unique<Service>(*g.handler);
    grpc::ServerBuilder b;
    Configure(b, opt.limits, /*network=*/true);
    auto creds = std::make_shared<Tls13Credentials>(opt.cert_pem, opt.key_pem);
    impl->ports.resize(opt.listen.size());
    for (size_t i = 0; i < opt.listen.size(); ++i) {
      b.AddListeningPort(opt.listen[i], creds, &impl->ports[i]);
    }
    b.RegisterService(g.service.get());
    g.server = b.BuildAndStart();
    for (size_t i = 0; i < opt.listen.size(); ++i) {
      if (!g.server || impl->ports[i] == 0) {
        return Errorf("kovra server: cannot listen on %s (address in use, or not this machine's)",
                      opt.listen[i]);
      }
    }
    impl->groups.push_back(std::move(g));
  }
  for (const auto& s : opt.sockets) {
    if (s.path.size() >= sizeof(sockaddr_un::sun_path)) {
      return Errorf("kovra server: socket path %s is too long for a Unix socket", s.path);
    }
    if (auto st = CheckSocketDir(s.path); !st) return Errorf("kovra server: %w", st.error());
    Group g;
    g.handler = std::make_unique<Handler>(dbs, opt.limits, opt.log, s.database);
    g.handler->SetKeychain(opt.keys);
    g.service = std::make_unique<Service>(*g.handler);
    g.local = std::make_unique<LocalService>(*g.handler);
    grpc::ServerBuilder b;
    Configure(b, opt.limits, /*network=*/false);
    int port = 0;
    b.AddListeningPort("unix:" + s.path, grpc::InsecureServerCredentials(), &port);
    b.RegisterService(g.service.get());
    b.RegisterService(g.local.get());
    g.server = b.BuildAndStart();
    if (!g.server) return Errorf("kovra server: cannot listen on %s", s.path);
    // The directory already keeps others out; the mode says so on the socket itself too.
    ::chmod(s.path.c_str(), 0600);
    impl->socket_paths.push_back(s.path);
    impl->groups.push_back(std::move(g));
  }
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Stop(std::chrono::seconds(5)); }

const std::vector<int>& Server::Ports() const { return impl_->ports; }

void Server::Stop(std::chrono::milliseconds grace) {
  {
    std::unique_lock lock(impl_->mu);
    if (impl_->stopping) {
      impl_->cv.wait(lock, [&] { return impl_->stopped; });
      return;
    }
    impl_->stopping = true;
  }
  const auto deadline = std::chrono::system_clock::now() + grace;
  // Past the grace, scripts still running are ended between statements, so Shutdown's own
  // cancel of the calls can complete.
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::jthread canceller([&] {
    std::unique_lock l(m);
    if (!cv.wait_until(l, deadline, [&] { return done; })) {
      for (auto& g : impl_->groups) g.handler->CancelAll();
    }
  });
  std::vector<std::jthread> stops;
  for (auto& g : impl_->groups) {
    stops.emplace_back([&g, deadline] { g.server->Shutdown(deadline); });
  }
  stops.clear();  // joins
  {
    std::lock_guard l(m);
    done = true;
  }
  cv.notify_all();
  canceller.join();
  for (auto& g : impl_->groups) g.server->Wait();
  for (const auto& p : impl_->socket_paths) ::unlink(p.c_str());
  std::lock_guard lock(impl_->mu);
  impl_->stopped = true;
  impl_->cv.notify_all();
}

void Server::Wait() {
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return impl_->stopped; });
}

Outcome<std::string> SocketPath(const std::string& container) {
  std::string dir = container;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  std::string path = dir + "/kovra.sock";
  if (path.size() >= sizeof(sockaddr_un::sun_path)) {
    return Errorf("kovra: socket path %s is too long for a Unix socket (%d bytes at most)", path,
                  static_cast<int64_t>(sizeof(sockaddr_un::sun_path) - 1));
  }
  return path;
}

Outcome<std::unique_ptr<Server>> OfferContainer(kovra::DB& db, const std::string& container,
                                                Limits limits, LogFn log, kovra::Keychain* keys) {
  auto path = SocketPath(container);
  if (!path) return path.error();
  auto one = std::make_unique<OneDatabase>(db);
  Options opt;
  opt.limits = limits;
  opt.log = std::move(log);
  opt.keys = keys;
  // Named in the log lines as `kovra serve` names it (shop.kovc is "shop"): the socket's logins
  // need not give a name.
  std::string name = container;
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  name = name.substr(name.rfind('/') + 1);
  if (name.size() > 5 && name.ends_with(".kovc")) name.resize(name.size() - 5);
  opt.sockets.push_back({*path, name});
  auto server = Server::Start(*one, std::move(opt));
  if (!server) return server.error();
  (*server)->impl_->owned = std::move(one);
  return server;
}

}  // namespace kovra::server

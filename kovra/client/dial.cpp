// TLS credentials from PEM files and the lazily connecting RPC channel.
#include "kovra/client/dial.h"

#include <grpc/grpc.h>
#include <grpc/grpc_security.h>
#include <grpcpp/channel.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/cpus.h"
#include "base/format.h"
#include "kovra/client/state.h"
#include "kovra/pb/grpc_locks.h"

// gRPC's SSL credentials keep their TLS version bounds behind this exported member, which
// its public headers do not declare; it is the one way to refuse anything below TLS 1.3.
class grpc_ssl_credentials {
 public:
  void set_min_tls_version(grpc_tls_version version);
};

namespace kovra::client {

using tavik::base::Errorf;

namespace {

// The most connections a client opens by itself (Config::Connections).
constexpr size_t kMaxConnections = 8;
// The window of answer bytes the server may send on a call before the client reads them.
constexpr int kAnswerWindow = 4 << 20;

Outcome<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("open %s: %s", path, std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Errorf("read %s: %s", path, std::strerror(errno));
  return ss.str();
}

Error OpenSSLError(std::string_view what) {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  char buf[256] = "unknown error";
  if (e != 0) ERR_error_string_n(e, buf, sizeof buf);
  return Errorf("%s: %s", what, buf);
}

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

BioPtr MemBio(const std::string& s) {
  return BioPtr(BIO_new_mem_buf(s.data(), static_cast<int>(s.size())), &BIO_free);
}

// The certificate and key must each parse and belong together.
Status CheckKeyPair(const std::string& certPem, const std::string& keyPem) {
  auto cb = MemBio(certPem);
  X509Ptr cert(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr), &X509_free);
  if (!cert) return OpenSSLError("no certificate in the certificate file");
  auto kb = MemBio(keyPem);
  KeyPtr key(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  if (!key) return OpenSSLError("no private key in the key file");
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    return OpenSSLError("private key does not match the certificate");
  }
  return Status();
}

// Every PEM certificate of `pem`, written out again; other blocks are skipped.
std::string Certificates(const std::string& pem) {
  std::string out;
  auto in = MemBio(pem);
  for (;;) {
    X509Ptr cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr), &X509_free);
    if (!cert) break;
    BioPtr mem(BIO_new(BIO_s_mem()), &BIO_free);
    PEM_write_bio_X509(mem.get(), cert.get());
    char* data = nullptr;
    const long n = BIO_get_mem_data(mem.get(), &data);
    out.append(data, static_cast<size_t>(n));
  }
  ERR_clear_error();
  return out;
}

}  // namespace

Client::State::State() {
  kovra::pb::SkipLockOrderChecks();
  grpc_init();
}
Client::State::~State() {
  for (auto& cq : idle_) {
    cq->Shutdown();
    void* tag;
    bool ok;
    while (cq->Next(&tag, &ok)) {
    }
  }
  idle_.clear();
  lines.clear();
  grpc_shutdown();
}

void Client::State::Bind(std::vector<std::shared_ptr<grpc::Channel>> channels) {
  static const std::string kExec =
      "/" + std::string(kovra::v1::Kovra::service_full_name()) + "/Exec";
  for (auto& ch : channels) {
    auto line = std::make_unique<Line>();
    line->stub = kovra::v1::Kovra::NewStub(ch);
    line->exec = std::make_unique<grpc::internal::RpcMethod>(
        kExec.c_str(), grpc::internal::RpcMethod::SERVER_STREAMING, ch);
    line->channel = std::move(ch);
    lines.push_back(std::move(line));
  }
}

Client::State::Line& Client::State::Enter(bool* alone) {
  // Threads are numbered as they first call, so that a few threads (a server's lanes) each
  // keep a line of their own.
  static std::atomic<size_t> threads{0};
  thread_local const size_t t_thread = threads.fetch_add(1, std::memory_order_relaxed);
  const size_t n = lines.size();
  const size_t own = t_thread % n;
  for (size_t i = 0; i < n; ++i) {
    Line& line = *lines[(own + i) % n];
    int none = 0;
    if (line.calls.compare_exchange_strong(none, 1, std::memory_order_relaxed)) {
      *alone = true;
      return line;
    }
  }
  Line* least = lines[own].get();
  for (const auto& line : lines) {
    if (line->calls.load(std::memory_order_relaxed) <
        least->calls.load(std::memory_order_relaxed)) {
      least = line.get();
    }
  }
  *alone = least->calls.fetch_add(1, std::memory_order_relaxed) == 0;
  return *least;
}

std::unique_ptr<grpc::CompletionQueue> Client::State::TakeQueue() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      auto cq = std::move(idle_.back());
      idle_.pop_back();
      return cq;
    }
  }
  return std::make_unique<grpc::CompletionQueue>();
}

void Client::State::PutQueue(std::unique_ptr<grpc::CompletionQueue> cq) {
  std::lock_guard lock(mu_);
  idle_.push_back(std::move(cq));
}

Outcome<Client> DialWithCA(const Config& cfg, const Outcome<std::string>& caFile) {
  std::string certPem, keyPem;
  if (!cfg.CertFile.empty() && !cfg.KeyFile.empty()) {
    auto c = ReadFile(cfg.CertFile);
    if (!c) return Errorf("client certificate: %w", c.error());
    auto k = ReadFile(cfg.KeyFile);
    if (!k) return Errorf("client certificate: %w", k.error());
    if (auto st = CheckKeyPair(*c, *k); !st) return Errorf("client certificate: %w", st.error());
    certPem = std::move(*c);
    keyPem = std::move(*k);
  } else if (!cfg.CertFile.empty() || !cfg.KeyFile.empty()) {
    return Errorf("client certificate: give both the certificate and the key");
  }

  if (!caFile) return caFile.error();
  auto caPem = ReadFile(*caFile);
  if (!caPem) {
    return Errorf(
        "CA: %w (on the server machine run 'kovra serve' once; elsewhere pass the server's "
        "ca.crt)",
        caPem.error());
  }
  const std::string roots = Certificates(*caPem);
  if (roots.empty()) return Errorf("CA: no certificates found");

  auto state = std::make_shared<Client::State>();
  grpc_ssl_pem_key_cert_pair pair{keyPem.c_str(), certPem.c_str()};
  // Given roots replace the system's; the peer's chain and name are always checked.
  grpc_channel_credentials* creds = grpc_ssl_credentials_create_ex(
      roots.c_str(), certPem.empty() ? nullptr : &pair, nullptr, nullptr);
  reinterpret_cast<grpc_ssl_credentials*>(creds)->set_min_tls_version(grpc_tls_version::TLS1_3);

  // Each channel of several keeps a connection of its own: by default gRPC shares one between
  // channels of the same target and arguments.
  const int connections =
      cfg.Connections > 0
          ? cfg.Connections
          : static_cast<int>(std::min<size_t>(tavik::base::UsableCpus(), kMaxConnections));
  std::string serverName = cfg.ServerName;
  std::vector<grpc_arg> args;
  if (!serverName.empty()) {
    grpc_arg& a = args.emplace_back();
    a.type = GRPC_ARG_STRING;
    a.key = const_cast<char*>(GRPC_SSL_TARGET_NAME_OVERRIDE_ARG);
    a.value.string = serverName.data();
  }
  if (connections > 1) {
    grpc_arg& a = args.emplace_back();
    a.type = GRPC_ARG_INTEGER;
    a.key = const_cast<char*>(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL);
    a.value.integer = 1;
  }
  // No bandwidth probes, whose pings and their answers cost both sides a frame to write, read
  // and decrypt per call; the window they would grow is given at once, room for a few of the
  // server's answer pieces.
  for (const auto& [key, value] :
       {std::pair{GRPC_ARG_HTTP2_BDP_PROBE, 0},
        std::pair{GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, kAnswerWindow}}) {
    grpc_arg& a = args.emplace_back();
    a.type = GRPC_ARG_INTEGER;
    a.key = const_cast<char*>(key);
    a.value.integer = value;
  }
  const grpc_channel_args channelArgs{args.size(), args.data()};
  std::vector<std::shared_ptr<grpc::Channel>> channels;
  for (int i = 0; i < connections; ++i) {
    grpc_channel* ch = grpc_channel_create(cfg.Addr.c_str(), creds, &channelArgs);
    channels.push_back(grpc::CreateChannelInternal("", ch, {}));
  }
  grpc_channel_credentials_release(creds);
  state->Bind(std::move(channels));
  return Client(std::move(state));
}

Outcome<Client> DialSocket(const std::string& path) {
  auto state = std::make_shared<Client::State>();
  state->Bind({grpc::CreateChannel("unix:" + path, grpc::InsecureChannelCredentials())});
  return Client(std::move(state));
}

Client::Client(std::shared_ptr<State> state) : state_(std::move(state)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

Status Client::Close() {
  // Sessions made from this client hold the connection too; it ends with the last of them.
  state_.reset();
  return Status();
}

}  // namespace kovra::client

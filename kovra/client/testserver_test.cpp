/*
 * Runs an in-process Kovra service over mutual TLS on loopback, with throwaway certificates and
 * canned answers chosen by the script's text. A TestServer loads its PEM files from the
 * per-process PKI and registers its FakeKovra. Authenticate stores a token in tokens_, and the
 * other handlers do their work only once Check has found that token in the call's metadata. Users,
 * tokens and recorded metadata are shared by gRPC's handler threads under mu. That mutex is not
 * recursive and Check takes it itself, so a handler must call Check before it locks mu.
 */
#include "kovra/client/testserver_test.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"

namespace kovra::client::testing {

// Reads in binary mode so the bytes come back as stored. A file that cannot be opened gives an
// empty string, not an error.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The function-local static makes concurrent first callers wait for one run of the script, so all
// of them share one directory and one set of keys.
const Pki& Pki::Get() {
  static const Pki pki = [] {
    // A writable array, because mkdtemp replaces the X's in place with the name it made.
    char tmpl[] = "/tmp/kovra-pki-XXXXXX";
    Pki p{mkdtemp(tmpl)};
    // Two CAs; "server" and "client" are signed by "ca", "foreign" by "otherca". The server
    // certificates name only DNS:localhost, so dialing 127.0.0.1 needs the name override.
    const std::string script = "set -e; cd '" + p.dir + R"(';
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key"; }
ca() {
  key "$1"
  openssl req -x509 -new -key "$1.key" -subj "/CN=$1" -days 2 -out "$1.crt" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
}
leaf() {
  key "$1"
  openssl req -new -key "$1.key" -subj "/CN=$3" -out "$1.csr"
  printf 'subjectAltName=DNS:localhost\nextendedKeyUsage=%s\n' "$4" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$2.crt" -CAkey "$2.key" -CAcreateserial -days 2 \
    -extfile "$1.ext" -out "$1.crt"
}
ca ca
ca otherca
leaf server ca localhost serverAuth
leaf client ca ayse clientAuth
leaf foreign otherca localhost serverAuth
: > empty.pem
)";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // script before bash reads it.
    std::ofstream(p.Path("make.sh")) << script;
    const std::string cmd = "bash '" + p.Path("make.sh") + "' >/dev/null 2>&1";
    // The failure is recorded but p is still returned, so the directory is known to the exit
    // handler and gets removed. The script's "set -e" turns a failing openssl command into the
    // nonzero status seen here.
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "openssl could not make the test PKI";
    return p;
  }();
  // Each test runs in a process of its own: leave no directory behind per process.
  static const int removed_at_exit = std::atexit([] {
    // Registered after pki was constructed, so it runs before pki's destructor and may still read
    // pki.dir. The error_code overload keeps a failed removal from throwing during exit.
    std::error_code ec;
    std::filesystem::remove_all(pki.dir, ec);
  });
  (void)removed_at_exit;
  return pki;
}

// Packs a google.rpc.Status into the binary details of a gRPC status. The ErrorInfo from another
// domain goes first on purpose: a reader that takes the first detail without comparing domains
// would report "ignored". With domain "kovra" and reason "not_found", coded() in wire.cpp passes
// over the first and wraps the second.
grpc::Status CodedStatus(grpc::StatusCode code, const std::string& msg, const std::string& domain,
                         const std::string& reason) {
  google::rpc::Status st;
  st.set_code(code);
  st.set_message(msg);
  google::rpc::ErrorInfo other;
  other.set_domain("elsewhere");
  other.set_reason("ignored");
  st.add_details()->PackFrom(other);
  google::rpc::ErrorInfo info;
  info.set_domain(domain);
  info.set_reason(reason);
  st.add_details()->PackFrom(info);
  return grpc::Status(code, msg, st.SerializeAsString());
}

namespace {

// Returns the whole header value, "Bearer " prefix included, or an empty string when the header is
// absent. Metadata values are not null-terminated, hence the copy by pointer and length.
std::string Bearer(grpc::ServerContext* ctx) {
  auto it = ctx->client_metadata().find("authorization");
  if (it == ctx->client_metadata().end()) return "";
  return std::string(it->second.data(), it->second.size());
}

// Cells and typed values are filled independently, so a row may carry text alone. The client
// treats a row as typed only when both counts are equal.
kovra::v1::Row MakeRow(std::vector<std::string> cells, std::vector<kovra::v1::Value> values) {
  kovra::v1::Row r;
  for (auto& c : cells) r.add_cells(c);
  for (auto& v : values) *r.add_values() = v;
  return r;
}

kovra::v1::Value Int(int64_t i) {
  kovra::v1::Value v;
  v.set_int_(i);
  return v;
}

}  // namespace

// Replaces lastMetadata even when the call is then refused, so a test can inspect the headers of a
// rejected call. Authenticate does not come through here and leaves lastMetadata as it was.
grpc::Status FakeKovra::Check(grpc::ServerContext* ctx, std::string* user) {
  std::lock_guard lock(mu);
  lastMetadata.clear();
  for (const auto& [k, v] : ctx->client_metadata()) {
    lastMetadata.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  }
  const std::string auth = Bearer(ctx);
  const std::string prefix = "Bearer ";
  // Comparing from position 0 is valid for a header shorter than the prefix, even an empty one; it
  // simply compares unequal.
  if (auth.compare(0, prefix.size(), prefix) != 0) {
    return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "missing token");
  }
  auto it = tokens_.find(auth.substr(prefix.size()));
  // A token is already expired at its exact expiry instant, so one issued with a ttl of 0 is
  // refused on its first use.
  if (it == tokens_.end() || std::chrono::system_clock::now() >= it->second.expires) {
    return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "invalid or expired token");
  }
  if (user) *user = it->second.user;
  return grpc::Status::OK;
}

grpc::Status FakeKovra::Authenticate(grpc::ServerContext* ctx,
                                     const kovra::v1::AuthenticateRequest* req,
                                     kovra::v1::AuthenticateResponse* resp) {
  std::lock_guard lock(mu);
  // Recorded before the login is judged, so it is set for failed logins too.
  authenticateHadAuthorization = !Bearer(ctx).empty();
  auto it = users_.find(req->user());
  bool ok = it != users_.end() && it->second.password == req->password();
  // A wrong database, an unknown user and a wrong password share one answer. The password is
  // compared only when the user was found.
  if (req->database() != "shop" || !ok) {
    return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "login failed");
  }
  const auto expires = std::chrono::system_clock::now() + ttl;
  const std::string token = "tok-" + std::to_string(++next_);
  tokens_[token] = {req->user(), expires};
  resp->set_token(token);
  // expiresUnix changes only what the client is told; Check goes on using the expiry computed from
  // ttl. A test can thus report any expiry while the token itself stays usable.
  resp->set_expires_unix(expiresUnix.value_or(
      std::chrono::duration_cast<std::chrono::seconds>(expires.time_since_epoch()).count()));
  return grpc::Status::OK;
}

grpc::Status FakeKovra::Exec(grpc::ServerContext* ctx, const kovra::v1::ExecRequest* req,
                             grpc::ServerWriter<kovra::v1::ExecResponse>* w) {
  {
    // Locked in a scope of its own, so that mu is free again when Check locks it below.
    std::lock_guard lock(mu);
    execPeers.insert(ctx->peer());
  }
  // Counted before Check, so calls refused for a bad token are included.
  ++execCalls;
  if (auto st = Check(ctx); !st.ok()) return st;
  const std::string& s = req->script();
  kovra::v1::ExecResponse r;
  if (s == "fold") {
    // Statement 0 in two pieces, then statement 1, then an index that skips numbers.
    r.set_statement(0);
    // The first piece opens the result: its message and columns are kept, and its two cells have
    // two values, which makes the row typed.
    r.set_message("2 rows");
    r.add_columns("id");
    r.add_columns("name");
    *r.add_rows() = MakeRow({"1", "kalem"}, {Int(1), [] {
                                               kovra::v1::Value v;
                                               v.set_text("kalem");
                                               return v;
                                             }()});
    w->Write(r);
    // The message object is reused, so without Clear the earlier rows and fields would be sent
    // again.
    r.Clear();
    r.set_statement(0);
    // Statement 0 is already open, so the client's folder must ignore this message, these columns
    // and the count of 99, and take only the row. That row has three cells and no values, which
    // forces the packed row before it to be unpacked.
    r.set_message("not read");
    r.add_columns("not read");
    r.set_rows_affected(99);
    *r.add_rows() = MakeRow({"2", "silgi", "x"}, {});
    w->Write(r);
    r.Clear();
    r.set_statement(1);
    r.set_message("1 row inserted");
    r.set_rows_affected(1);
    r.set_last(true);
    w->Write(r);
    r.Clear();
    // With two results held, index 5 opens a third one at position 2; the gap is not filled.
    r.set_statement(5);
    r.set_message("skipped ahead");
    w->Write(r);
    return grpc::Status::OK;
  }
  if (s == "missing") {
    r.set_statement(0);
    r.set_message("ok");
    // An answer goes out before the error, so the client meets a failure in mid-stream rather than
    // at the start of the call.
    w->Write(r);
    return CodedStatus(grpc::StatusCode::NOT_FOUND, "schema not found", "kovra", "not_found");
  }
  if (s == "negative") {
    // As the first answer, a negative index has no result to join, and the folder reports a
    // protocol error.
    r.set_statement(-1);
    w->Write(r);
    return grpc::Status::OK;
  }
  if (s == "flood") {
    // Rows of 1 MiB, as many as the client takes.
    r.set_statement(0);
    r.add_columns("blob");
    *r.add_rows() = MakeRow({std::string(1 << 20, 'x')}, {});
    // Write returns false once the stream is broken, so floodAnswers counts only accepted writes.
    // Columns are cleared after the first piece, while the row stays in r and is sent again each
    // time.
    while (!ctx->IsCancelled() && w->Write(r)) {
      ++floodAnswers;
      r.clear_columns();
    }
    return grpc::Status(grpc::StatusCode::CANCELLED, "cancelled");
  }
  // Sends nothing and holds its handler thread until the call is cancelled, checking every 5 ms.
  if (s == "slow") {
    while (!ctx->IsCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return grpc::Status(grpc::StatusCode::CANCELLED, "cancelled");
  }
  if (s == "echo") {
    r.set_statement(0);
    kovra::v1::Row row;
    for (const auto& a : req->args()) {
      // The text cell shows which kind of value arrived, and the typed cell returns the argument
      // unchanged. One cell per argument keeps the row typed.
      row.add_cells(a.DebugString());
      *row.add_values() = a;
    }
    *r.add_rows() = row;
    w->Write(r);
    return grpc::Status::OK;
  }
  return grpc::Status::OK;  // any other script: no statements
}

grpc::Status FakeKovra::Logout(grpc::ServerContext* ctx, const kovra::v1::LogoutRequest*,
                               kovra::v1::LogoutResponse*) {
  if (auto st = Check(ctx); !st.ok()) return st;
  std::lock_guard lock(mu);
  // 7 is the length of "Bearer ". Check has confirmed that prefix, so substr cannot throw here.
  tokens_.erase(Bearer(ctx).substr(7));
  return grpc::Status::OK;
}

grpc::Status FakeKovra::ListSchemas(grpc::ServerContext* ctx, const kovra::v1::ListSchemasRequest*,
                                    kovra::v1::ListSchemasResponse* resp) {
  if (auto st = Check(ctx); !st.ok()) return st;
  for (const char* n : {"shop", "audit"}) {
    auto* s = resp->add_schemas();
    s->set_name(n);
    // One side is made a std::string so that the text is compared, not two pointers.
    s->set_permission(n == std::string("shop") ? "admin" : "read");
  }
  return grpc::Status::OK;
}

grpc::Status FakeKovra::CreateUser(grpc::ServerContext* ctx,
                                   const kovra::v1::CreateUserRequest* req,
                                   kovra::v1::AdminResponse*) {
  if (auto st = Check(ctx); !st.ok()) return st;
  std::lock_guard lock(mu);
  // Looked up first, because the assignment below would overwrite an existing user's password and
  // grants.
  if (users_.count(req->user())) {
    return CodedStatus(grpc::StatusCode::ALREADY_EXISTS, "user exists", "kovra",
                       "unique_violation");
  }
  users_[req->user()] = {req->password(), 1700000100, {}};
  return grpc::Status::OK;
}

grpc::Status FakeKovra::SetPassword(grpc::ServerContext* ctx,
                                    const kovra::v1::SetPasswordRequest* req,
                                    kovra::v1::AdminResponse*) {
  if (auto st = Check(ctx); !st.ok()) return st;
  std::lock_guard lock(mu);
  auto it = users_.find(req->user());
  if (it == users_.end()) {
    return CodedStatus(grpc::StatusCode::NOT_FOUND, "no such user", "kovra", "not_found");
  }
  // Tokens already issued are left alone; the new password matters from the next login on.
  it->second.password = req->password();
  return grpc::Status::OK;
}

grpc::Status FakeKovra::DropUser(grpc::ServerContext* ctx, const kovra::v1::DropUserRequest* req,
                                 kovra::v1::AdminResponse*) {
  if (auto st = Check(ctx); !st.ok()) return st;
  std::lock_guard lock(mu);
  if (users_.erase(req->user()) == 0) {
    return CodedStatus(grpc::StatusCode::NOT_FOUND, "no such user", "kovra", "not_found");
  }
  return grpc::Status::OK;
}

grpc::Status FakeKovra::Grant(grpc::ServerContext* ctx, const kovra::v1::GrantRequest* req,
                              kovra::v1::AdminResponse*) {
  if (auto st = Check(ctx); !st.ok()) return st;
  std::lock_guard lock(mu);
  auto it = users_.find(req->user());
  if (it == users_.end()) {
    return CodedStatus(grpc::StatusCode::NOT_FOUND, "no such user", "kovra", "not_found");
  }
  // Appended without looking for an equal grant, so granting twice lists it twice until Revoke
  // removes every grant on that schema.
  it->second.grants.emplace_back(req->schema(), req->permission());
  return grpc::Status::OK;
}

grpc::Status FakeKovra::Revoke(grpc::ServerContext* ctx, const kovra::v1::RevokeRequest* req,
                               kovra::v1::AdminResponse*) {
  if (auto st = Check(ctx); !st.ok()) return st;
  std::lock_guard lock(mu);
  auto it = users_.find(req->user());
  if (it == users_.end()) {
    return CodedStatus(grpc::StatusCode::NOT_FOUND, "no such user", "kovra", "not_found");
  }
  // Matches on the schema alone, whatever the permission. Revoking a grant the user does not hold
  // still succeeds.
  std::erase_if(it->second.grants, [&](const auto& g) { return g.first == req->schema(); });
  return grpc::Status::OK;
}

grpc::Status FakeKovra::ListUsers(grpc::ServerContext* ctx, const kovra::v1::ListUsersRequest*,
                                  kovra::v1::ListUsersResponse* resp) {
  if (auto st = Check(ctx); !st.ok()) return st;
  std::lock_guard lock(mu);
  // users_ is a sorted map, so users are listed by name whatever order they were created in.
  for (const auto& [name, u] : users_) {
    auto* ui = resp->add_users();
    ui->set_name(name);
    ui->set_created_unix(createdUnix.value_or(u.created));
    for (const auto& [schema, perm] : u.grants) {
      auto* g = ui->add_grants();
      g->set_schema(schema);
      g->set_permission(perm);
    }
  }
  return grpc::Status::OK;
}

// certName picks the server's key pair: "foreign" is signed by the other CA, so a client that
// trusts only ca.crt must refuse it. Clients must present a certificate that chains to ca.crt.
TestServer::TestServer(const std::string& certName) {
  const Pki& pki = Pki::Get();
  grpc::SslServerCredentialsOptions opts(
      GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  opts.pem_root_certs = ReadAll(pki.Path("ca.crt"));
  opts.pem_key_cert_pairs.push_back(
      {ReadAll(pki.Path(certName + ".key")), ReadAll(pki.Path(certName + ".crt"))});
  grpc::ServerBuilder b;
  // Port 0 lets the system choose a free port, which BuildAndStart writes into the member port.
  b.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(opts), &port);
  b.RegisterService(&service);
  server = b.BuildAndStart();
}

TestServer::~TestServer() {
  // BuildAndStart gives null on failure, hence the test. Calls still running after two seconds are
  // cancelled, which is what ends a "slow" or "flood" handler.
  if (server) server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
}

}  // namespace kovra::client::testing

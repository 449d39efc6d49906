// Reaching a database: a container opened here, or a server through the RPC client.
#include "kovra/tools/conn.h"

#include <chrono>

#include "base/format.h"
#include "kovra/backup/stream.h"
#include "kovra/client/client.h"
#include "kovra/client/dial.h"
#include "kovra/client/local_admin.h"
#include "kovra/keychain/keychain.h"
#include "kovra/kovra/describe.h"
#include "kovra/kovra/keys_source.h"
#include "kovra/server/server.h"
#include "kovra/storage/info.h"
#include "kovra/tools/info.h"

namespace kovra::tools {
namespace {

using tavik::base::Errorf;

// `what` is a verb phrase that ends the sentence: "grant" for ann gives "user 'ann' needs admin on
// '*' to grant". The %w keeps ErrPermissionDenied recognisable inside the new error.
Error Denied(std::string_view user, std::string_view what) {
  return Errorf("%w: user '%s' needs admin on '*' to %s", ErrPermissionDenied, user, what);
}

// A container opened in this process. With a user, every operation is checked against that
// user's grants as a server would check them; without, it runs as the files' owner.
class LocalConn final : public Conn {
 public:
  // Takes ownership of the open database. The name is stored as given: Connect has checked its
  // password by then, and an empty name switches the checks off.
  LocalConn(std::unique_ptr<DB> db, std::string user)
      : db_(std::move(db)), user_(std::move(user)) {}
  // A destructor has no way to report a failed close, so the status is dropped on purpose.
  ~LocalConn() override { (void)db_->Close(); }

  std::string Where() const override { return db_->Path(); }

  RunOutcome Exec(std::string_view script, std::stop_token stop) override {
    // Without a deadline a local script runs until it finishes or `stop` is triggered;
    // RemoteConn::Exec adds a time limit.
    const Context ctx{.deadline = std::nullopt, .stop = std::move(stop)};
    if (user_.empty()) return db_->Exec(ctx, script);
    return db_->ExecAs(ctx, user_, script);
  }

  Outcome<std::vector<std::string>> SchemaNames() override {
    if (!user_.empty()) return db_->ReadableSchemas(user_);
    auto all = db_->Schemas();
    if (!all) return all.error();
    std::vector<std::string> out;
    for (const auto& s : *all) out.push_back(s.name);
    return out;
  }

  // The right depends on the schema: 'privileges' needs admin on '*', while another one, say
  // 'orders', needs read on 'orders' itself. The error below repeats the same choice, so both must
  // change together.
  Outcome<std::vector<StatementResult>> Describe(std::string_view schema) override {
    if (!user_.empty()) {
      const bool ok = schema == "privileges" ? db_->Allowed(user_, "*", "admin")
                                             : db_->Allowed(user_, schema, "read");
      if (!ok) {
        return Errorf("%w: user '%s' needs %s on '%s'", ErrPermissionDenied, user_,
                      schema == "privileges" ? "admin" : "read",
                      schema == "privileges" ? "*" : schema);
      }
    }
    return db_->DescribeSchema(schema);
  }

  Outcome<std::vector<UserRow>> Users() override {
    if (auto st = Admin("list users"); !st) return st.error();
    auto users = db_->Users();
    if (!users) return users.error();
    auto grants = db_->Grants();
    if (!grants) return grants.error();
    std::vector<UserRow> out;
    // Joins the two lists by user name. A user without grants still gets a row, with an empty
    // grant list.
    for (const UserInfo& u : *users) {
      UserRow row{u.Name, LocalMinute(u.CreatedAt), {}};
      for (const GrantInfo& g : *grants) {
        if (g.User == u.Name) row.grants.emplace_back(g.Schema, g.Permission.name);
      }
      out.push_back(std::move(row));
    }
    return out;
  }

  Status CreateUser(std::string_view name, std::string_view password) override {
    if (auto st = Admin("create users"); !st) return st;
    // root is made as the connectors make it: admin on every schema.
    if (name == "root") return db_->CreateRoot(password);
    return db_->CreateUser(name, password);
  }
  Status SetPassword(std::string_view name, std::string_view password) override {
    // A user may change its own password; anyone else's needs admin.
    if (name != user_) {
      // For the files' owner `user_` is empty, so a named user lands here and Admin lets it pass.
      if (auto st = Admin("set passwords"); !st) return st;
    }
    return db_->SetPassword(name, password);
  }
  Status DropUser(std::string_view name) override {
    if (auto st = Admin("drop users"); !st) return st;
    return db_->DropUser(name);
  }
  Status Grant(std::string_view user, std::string_view schema,
               std::string_view permission) override {
    if (auto st = Admin("grant"); !st) return st;
    return db_->Grant(user, schema, permission);
  }
  Status Revoke(std::string_view user, std::string_view schema) override {
    if (auto st = Admin("revoke"); !st) return st;
    return db_->Revoke(user, schema);
  }
  Outcome<catalog::Pool> Pool() override { return db_->Pool(); }
  Status SetPool(const catalog::Pool& pool) override {
    if (auto st = Admin("set the pool limits"); !st) return st;
    return db_->SetPool(pool);
  }
  Status Backup(const std::string& file, std::string_view passphrase) override {
    if (auto st = Admin("take backups"); !st) return st;
    return db_->BackupFile(file, passphrase);
  }
  Outcome<std::string> Info(Format format) override {
    if (auto st = Admin("read the container's figures"); !st) return st.error();
    // Fills the same InfoFacts that RemoteConn::Info builds from a server's answer, so one
    // InfoReport serves both kinds of connection.
    auto facts = GatherInfo(*db_);
    if (!facts) return facts.error();
    return InfoReport(*facts, format);
  }
  Status ChangeKey(bool keychain, std::string_view passphrase) override {
    if (auto st = Admin("change the database key"); !st) return st;
    Options o;
    o.Keys = &SystemKeys();
    o.Encrypt = keychain ? Encryption::kKeychain : Encryption::kPassphrase;
    o.Passphrase = std::string(passphrase);
    // The status is held back until the passphrase copy in `o` is wiped, so the wipe happens
    // whether the change succeeded or failed. The caller's own buffer is only viewed here and
    // stays the caller's to clear.
    Status st = db_->ChangeKey(o);
    Wipe(o.Passphrase);
    return st;
  }

 private:
  // An empty Status means allowed. With no user the test stops before asking the database for
  // grants. Callers must return the error before they touch `db_`.
  Status Admin(std::string_view what) {
    if (user_.empty() || db_->Allowed(user_, "*", "admin")) return {};
    return Denied(user_, what);
  }

  std::unique_ptr<DB> db_;
  // Empty for the files' owner; otherwise the name that grants are looked up under.
  std::string user_;
};

// A database behind a server: every right is the server's to check.
class RemoteConn final : public Conn {
 public:
  // `local`: through a container's own socket, which also serves its administration.
  RemoteConn(std::string where, client::Client c, client::Session s, bool local)
      : where_(std::move(where)), client_(std::move(c)), session_(std::move(s)), local_(local) {}
  // Logging out is a call to the server, so it comes before the client is closed. Failures of
  // either are dropped, since nobody is left to receive them.
  ~RemoteConn() override {
    (void)session_.Logout(Ctx());
    (void)client_.Close();
  }

  std::string Where() const override { return where_; }
  RunOutcome Exec(std::string_view script, std::stop_token stop) override {
    // The script ends at the first of two limits: the deadline that Ctx sets, or the caller's stop
    // token.
    client::Context c = Ctx();
    c.Stop = std::move(stop);
    return session_.Exec(c, script, {});
  }
  Outcome<std::vector<std::string>> SchemaNames() override {
    auto list = session_.Schemas(Ctx());
    if (!list) return list.error();
    std::vector<std::string> out;
    for (const auto& s : *list) out.push_back(s.Name);
    return out;
  }
  // Fails without a round trip, whatever the schema and also through a local socket.
  Outcome<std::vector<StatementResult>> Describe(std::string_view) override {
    return Error("describing a schema needs the container itself: a server answers no "
                 "descriptions");
  }
  Outcome<std::vector<UserRow>> Users() override {
    auto users = session_.Users(Ctx());
    if (!users) return users.error();
    std::vector<UserRow> out;
    // Each user arrives with its grants, so no join is needed as in LocalConn::Users.
    for (const auto& u : *users) {
      // Cut to whole seconds since the epoch: 90.7 s becomes Instant{90, 0, 0}.
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
          u.CreatedAt.time_since_epoch());
      UserRow row{u.Name, LocalMinute(catalog::Instant{secs.count(), 0, 0}), {}};
      for (const auto& g : u.Grants) row.grants.emplace_back(g.Schema, g.Permission);
      out.push_back(std::move(row));
    }
    return out;
  }
  Status CreateUser(std::string_view name, std::string_view password) override {
    return session_.CreateUser(Ctx(), name, password);
  }
  Status SetPassword(std::string_view name, std::string_view password) override {
    return session_.SetPassword(Ctx(), name, password);
  }
  Status DropUser(std::string_view name) override { return session_.DropUser(Ctx(), name); }
  Status Grant(std::string_view user, std::string_view schema,
               std::string_view permission) override {
    return session_.Grant(Ctx(), user, schema, permission);
  }
  Status Revoke(std::string_view user, std::string_view schema) override {
    return session_.Revoke(Ctx(), user, schema);
  }
  // Both pool calls fail without asking `local_`: a container's own socket does not serve them
  // either.
  Outcome<catalog::Pool> Pool() override { return NoPool(); }
  Status SetPool(const catalog::Pool&) override { return NoPool(); }
  Status Backup(const std::string& file, std::string_view passphrase) override {
    if (!local_) return NotHere("kovra backup");
    // Checked before WriteNewFile is called, so a refused passphrase leaves no file behind.
    if (auto st = ValidPassphrase(passphrase); !st) return st;
    client::Context ctx;  // a backup takes as long as the database is large
    return backup::WriteNewFile(storage::PosixEnv(), file, [&](const backup::Sink& write) {
      // Each piece the server sends goes straight to the file's sink, and the sink's result goes
      // back to LocalAdmin::Backup. The cast views the same bytes as uint8_t without copying them.
      return client::LocalAdmin::Backup(session_, ctx, passphrase, [&](std::string_view b) {
        return write({reinterpret_cast<const uint8_t*>(b.data()), b.size()});
      });
    });
  }
  Outcome<std::string> Info(Format format) override {
    if (!local_) return NotHere("kovra info");
    auto resp = client::LocalAdmin::Info(session_, Ctx());
    if (!resp) return resp.error();
    InfoFacts f;
    f.path = resp->path();
    f.stats.PageSize = resp->page_size();
    f.stats.Files = resp->files();
    f.stats.PageCount = resp->pages();
    f.stats.FreePages = resp->free_pages();
    f.stats.FileBytes = resp->file_bytes();
    f.stats.WALBytes = resp->log_bytes();
    f.stats.Users = resp->users();
    f.pool.max_connections = resp->max_connections();
    f.pool.max_concurrent_queries = resp->max_concurrent_queries();
    f.pool.query_timeout_seconds = resp->query_timeout_seconds();
    // Filled by position: encrypted, algorithm, key source. The schema rows below are positional
    // too, so a reordered field in either struct would put values in the wrong place.
    f.encryption = {resp->encrypted(), resp->algorithm(), resp->key_source()};
    for (const auto& sc : resp->schemas()) {
      f.schemas.push_back({sc.name(), sc.rows(), sc.files(), sc.pages(), sc.free_pages()});
    }
    return InfoReport(f, format);
  }
  Status ChangeKey(bool keychain, std::string_view passphrase) override {
    if (!local_) return NotHere("kovra keys");
    return client::LocalAdmin::ChangeKey(session_, Ctx(), keychain, passphrase);
  }

 private:
  static Error NotHere(std::string_view tool) {
    return Errorf("%s works on the machine that holds the database: give it the container's "
                  "path there (a server reaches it through its socket)",
                  tool);
  }
  static Error NoPool() {
    return Error("the pool limits are set on the container itself: a server does not change "
                 "them");
  }
  // The deadline is a point in time, so each call needs a fresh context: one made at 12:00 ends at
  // 12:10, one made at 12:08 ends at 12:18. A stored context would expire for later calls.
  static client::Context Ctx() {
    client::Context c;
    c.Deadline = client::Clock::now() + std::chrono::minutes(10);
    return c;
  }
  std::string where_;
  client::Client client_;
  // Declared after `client_`, so it is destroyed before it.
  client::Session session_;
  // Set only for a login through a container's socket; Backup, Info and ChangeKey refuse to run
  // without it.
  bool local_;
};

}  // namespace

// Both objects are built once, at the first call. `keys` refers to `sys`, so `sys` has to come
// first; the reference returned stays good until the program exits, which lets Options hold a
// pointer to it.
Keychain& SystemKeys() {
  static keychain::System sys;
  static KeychainOver<keychain::System> keys(sys);
  return keys;
}

bool IsAddress(std::string_view target) { return target.starts_with("kovra://"); }

Outcome<std::unique_ptr<DB>> OpenContainer(const std::string& path,
                                           const SecretSource& passphrase, bool create) {
  storage::Env& env = storage::PosixEnv();
  auto kind = env.Stat(path + "/" + storage::kInfoFile);
  if (!kind.ok()) return kind.error();
  // Creating needs the whole path to be missing. An existing directory without the info file is
  // refused below even when `create` is set.
  const bool fresh = create && *env.Stat(path) == storage::FileKind::kMissing;
  if (*kind == storage::FileKind::kMissing && !fresh) {
    return Errorf("%s is not a Kovra container (no %s in it)", path, storage::kInfoFile);
  }
  // The cause is wrapped with %w because Connect tests this error for ErrLocked; without it the
  // fallback to the socket would never be tried.
  auto held = [&](const Error& err) {
    return Errorf("%s is open in another process (a running tavik serve or kovra serve): %w; "
                  "reach it through that process's server, or stop it first",
                  path, err);
  };
  // A container that a running process holds is not opened here (Connect reaches it through
  // that process instead), so its passphrase is never asked for.
  if (auto lock = env.Open(path + "/kovra.lock", {.read_only = true}); lock.ok()) {
    // Only ErrLocked ends the attempt; other lock errors are left to DB::Open. The handle is gone
    // at the end of the enclosing `if`, before DB::Open runs.
    if (Status st = (*lock)->Lock(); !st && storage::Is(st.error(), ErrLocked)) {
      return held(st.error());
    }
  }
  Options o;
  o.Mode = fresh ? storage::kCreate : storage::kOpenExisting;
  o.Keys = &SystemKeys();
  // A failed read is not reported here: no passphrase is asked for and DB::Open decides the
  // outcome.
  auto info = storage::ReadInfo(env, path);
  if (info.ok() && info->Encrypted() && info->KeySource == "passphrase") {
    SecretSource src = passphrase;
    if (src.prompt.empty()) src.prompt = "passphrase of " + path + ": ";
    auto pass = ReadSecret(src);
    if (!pass) return Errorf("the container is encrypted with a passphrase: %w", pass.error());
    o.Passphrase = std::move(*pass);
  }
  auto db = DB::Open(path, o);
  Wipe(o.Passphrase);
  // Another process may take the lock between the probe above and this open, so the same message
  // is given here.
  if (!db && storage::Is(db.error(), ErrLocked)) return held(db.error());
  return db;
}

namespace {

// Logs in over a dialled client; `where` names the database in messages.
Outcome<std::unique_ptr<Conn>> LogIn(const Reach& reach, std::string where, client::Client c,
                                     std::string_view database, std::string user, bool local) {
  SecretSource src = reach.password;
  if (src.prompt.empty()) src.prompt = "password of " + user + ": ";
  auto pw = ReadSecret(src);
  if (!pw) return pw.error();
  client::Context ctx;
  // Set after the password is read, so time spent typing does not count against the 30 seconds.
  ctx.Deadline = client::Clock::now() + std::chrono::seconds(30);
  auto s = c.Authenticate(ctx, database, user, *pw);
  // Wiped before the result is looked at, so a failed login clears it too.
  Wipe(*pw);
  if (!s) return s.error();
  return std::unique_ptr<Conn>(
      std::make_unique<RemoteConn>(std::move(where), std::move(c), std::move(*s), local));
}

}  // namespace

Outcome<std::unique_ptr<Conn>> Connect(const Reach& reach) {
  if (!IsAddress(reach.target)) {
    auto db = OpenContainer(reach.target, reach.passphrase, reach.create);
    if (!db && storage::Is(db.error(), ErrLocked)) {
      // Held by a running process: through the owner-only socket it serves beside the lock,
      // with a login as over the network.
      auto sock = server::SocketPath(reach.target);
      // With no socket file, control falls through to the check below, which returns the "open in
      // another process" error.
      if (sock && *storage::PosixEnv().Stat(*sock) != storage::FileKind::kMissing) {
        auto c = client::DialSocket(*sock);
        if (!c) return c.error();
        return LogIn(reach, reach.target + " (through the process that holds it)", std::move(*c),
                     "", reach.user.empty() ? "root" : reach.user, true);
      }
    }
    if (!db) return db.error();
    if (!reach.user.empty()) {
      SecretSource src = reach.password;
      if (src.prompt.empty()) src.prompt = "password of " + reach.user + ": ";
      auto pw = ReadSecret(src);
      if (!pw) return pw.error();
      // An error means the check itself failed; a false value means the login was refused, and
      // gets one message that does not say which part was wrong.
      auto ok = (*db)->VerifyUser(reach.user, *pw);
      Wipe(*pw);
      if (!ok) return ok.error();
      if (!*ok) return Errorf("%w: wrong user name or password", ErrPermissionDenied);
    }
    // An empty user here gives the owner's unchecked connection, whereas the socket route above
    // turns it into a login as root.
    return std::unique_ptr<Conn>(std::make_unique<LocalConn>(std::move(*db), reach.user));
  }
  auto t = client::ParseURL(reach.target);
  if (!t) return t.error();
  client::Config cfg{t->Addr, t->CAFile, t->CertFile, t->KeyFile, ""};
  auto c = client::DialWithCA(cfg, client::CAFileFor(cfg));
  if (!c) return c.error();
  // The user given in `reach` wins over the one in the URL, and root is the last resort: bob in
  // `reach` and ann in the URL logs in as bob.
  return LogIn(reach, reach.target, std::move(*c), t->Database,
               !reach.user.empty() ? reach.user : (t->User.empty() ? "root" : t->User), false);
}

}  // namespace kovra::tools

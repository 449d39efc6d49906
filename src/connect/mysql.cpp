/*
 * Implements the script class "mysql" on top of a client library reached through a function table.
 * NewMySQL reads the options, opens the link with Connect and wraps it in a MySQLConnection that
 * the script methods and the context's close hook share. Query and Execute hold that object's
 * mutex while they prepare and run a statement, then store the outcome in fields of the script
 * instance. A statement limit is enforced by the server, by socket time-outs and by a clock check
 * afterwards.
 */
#include "connect/mysql.h"

#include <mysql.h>
#include <poll.h>

#include <cctype>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "connect/mysql_api.h"
#include "connect/mysql_stmt.h"
#include "connect/sql.h"
#include "runtime/instance.h"
#include "stdlib/args.h"

namespace tavik::connect {

using runtime::Value;

namespace {

// A new option needs an entry here as well as a field in MySQLConfig and a line in ReadConfig.
constexpr std::string_view kAccepted[] = {"host",     "port",    "user",      "password",
                                          "database", "charset", "collation", "tls"};

// What the options ask of the client.
struct MySQLConfig {
  std::string host;
  int64_t port = 3306;
  std::string user;
  std::string password;
  std::string database;
  std::string charset;
  std::string collation;
  std::string tls;
};

// Only user and database are required, and a blank text counts as missing; user is checked first,
// so it is the one named when both are absent. A blank host becomes "localhost". The other texts
// default to empty, which Connect takes as "not asked for". The port's range is left for Connect
// to check.
base::Result<MySQLConfig> ReadConfig(const runtime::Context& ctx, const runtime::Object& options) {
  if (auto st = stdlib::CheckKeys(ctx, "new mysql", options, kAccepted); !st) return st.error();
  MySQLConfig c;
  auto host = OptionText(options, "host");
  c.host = host && !IsBlank(*host) ? std::string(*host) : "localhost";
  c.port = OptionInt(options, "port").value_or(3306);
  auto user = OptionText(options, "user");
  if (!user || IsBlank(*user)) return ctx.Errorf("mysql icin 'user' alani gereklidir");
  c.user = std::string(*user);
  auto database = OptionText(options, "database");
  if (!database || IsBlank(*database)) return ctx.Errorf("mysql icin 'database' alani gereklidir");
  c.database = std::string(*database);
  c.password = std::string(OptionText(options, "password").value_or(""));
  c.charset = std::string(OptionText(options, "charset").value_or(""));
  c.collation = std::string(OptionText(options, "collation").value_or(""));
  c.tls = std::string(OptionText(options, "tls").value_or(""));
  return c;
}

// A name the server may be given inside a statement: letters, digits and underscores only.
bool IsPlainName(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    // The cast matters because isalnum is undefined for negative char values, which bytes above
    // 127 can be.
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  }
  return true;
}

// The deleter uses the function table, which is available because Connect loads the library before
// it creates a handle.
struct MySQLClose {
  void operator()(MYSQL* m) const { MySql().close(m); }
};
using MySQLPtr = std::unique_ptr<MYSQL, MySQLClose>;

// The TLS settings named by the `tls` option, or an error for an unknown name.
base::Status ApplyTLS(MYSQL* m, std::string_view tls) {
  my_bool yes = 1, no = 0;
  // No option is touched here, so the client library's own defaults apply.
  if (tls.empty() || tls == "false") return {};
  if (tls == "true") {
    MySql().options(m, MYSQL_OPT_SSL_ENFORCE, &yes);
    MySql().options(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &yes);
  } else if (tls == "skip-verify") {
    // The connection must be encrypted, but the server's certificate is not checked.
    MySql().options(m, MYSQL_OPT_SSL_ENFORCE, &yes);
    MySql().options(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &no);
  } else if (tls == "preferred") {
    // TLS when the server offers it, without checking its certificate.
    MySql().ssl_set(m, nullptr, nullptr, nullptr, nullptr, nullptr);
    MySql().options(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &no);
  } else {
    // Connect returns this before it contacts the server.
    return base::Error(base::Sprintf("invalid value / unknown config name: %s", tls));
  }
  return {};
}

// Options go in before real_connect, since they shape the connection being made; the session
// statements need the open link and come after it. The handle is owned from the start, so each
// early return closes it.
base::Result<MySQLPtr> Connect(const MySQLConfig& c, const MySQLLimits& limits) {
  auto api = LoadMySql();
  if (!api) return api.error();
  MySQLPtr m((*api)->init(nullptr));
  if (!m) return base::Error("out of memory");
  // The client takes whole seconds, so durations are rounded up and never fall below 1: 1500 ms
  // gives 2, and 0 ms gives 1.
  const auto secs = [](std::chrono::milliseconds d) {
    return static_cast<unsigned>(
        std::max<int64_t>(1, std::chrono::ceil<std::chrono::seconds>(d).count()));
  };
  unsigned connect_timeout = secs(limits.connect);
  MySql().options(m.get(), MYSQL_OPT_CONNECT_TIMEOUT, &connect_timeout);
  // The server stops a statement at the limit; the socket limit, a little later, catches a
  // server that does not answer at all.
  unsigned io_timeout = secs(limits.statement) + 5;
  MySql().options(m.get(), MYSQL_OPT_READ_TIMEOUT, &io_timeout);
  MySql().options(m.get(), MYSQL_OPT_WRITE_TIMEOUT, &io_timeout);
  // Without this the client library would use a unix socket for "localhost" and ignore the port.
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  MySql().options(m.get(), MYSQL_OPT_PROTOCOL, &protocol);
  const std::string charset = c.charset.empty() ? "utf8mb4" : c.charset;
  MySql().options(m.get(), MYSQL_SET_CHARSET_NAME, charset.c_str());
  if (auto st = ApplyTLS(m.get(), c.tls); !st) return st.error();
  // The two names are pasted into the SET NAMES text below, where they cannot be bound as
  // parameters, so both must be plain. Without a collation that statement is not sent, and the
  // charset goes unchecked here.
  if (!c.collation.empty() && (!IsPlainName(c.collation) || !IsPlainName(charset))) {
    return base::Error(base::Sprintf("unknown collation: %q", c.collation));
  }
  // Checked before the cast to unsigned, which would turn a negative port into a large one.
  if (c.port < 0 || c.port > 65535) return base::Error(base::Sprintf("invalid port: %d", c.port));
  // An IPv6 address comes in brackets, as in an address with a port.
  std::string host = c.host;
  // "[::1]" becomes "::1"; the length test leaves a bare "[]" as it is.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (!MySql().real_connect(m.get(), host.c_str(), c.user.c_str(), c.password.c_str(),
                            c.database.c_str(), static_cast<unsigned>(c.port), nullptr, 0)) {
    return ClientError(m.get());
  }
  std::string setup;
  // The two servers differ in both variable and unit: for a limit of 1500 ms MariaDB gets 1.500000
  // seconds and MySQL gets 1500 milliseconds.
  if (std::string_view(MySql().get_server_info(m.get())).find("MariaDB") != std::string::npos) {
    setup = base::Sprintf("SET SESSION max_statement_time=%s",
                          std::to_string(limits.statement.count() / 1000.0));
  } else {
    setup = base::Sprintf("SET SESSION max_execution_time=%d", limits.statement.count());
  }
  if (MySql().real_query(m.get(), setup.data(), setup.size()) != 0) return ClientError(m.get());
  if (!c.collation.empty()) {
    const std::string names = "SET NAMES " + charset + " COLLATE " + c.collation;
    if (MySql().real_query(m.get(), names.data(), names.size()) != 0) return ClientError(m.get());
  }
  return m;
}

// One server connection and its prepared statements; shared by the object's methods and the
// run's clean-up.
class MySQLConnection {
 public:
  // cache_ can take its pointer from m_ because members are initialised in declaration order, and
  // m_ is declared first.
  MySQLConnection(MySQLPtr m, MySQLConfig config, MySQLLimits limits)
      : m_(std::move(m)), cache_(m_.get()), config_(std::move(config)), limits_(limits) {}
  ~MySQLConnection() { Close(); }

  std::mutex& mu() { return mu_; }
  // Only Close empties m_. A failed reconnection keeps the old handle, so the object does not
  // count as closed and the next Prepare tries again.
  bool closed() const { return !m_; }  // under mu
  int64_t last_insert_id = 0;          // under mu

  // The prepared statement for `text` on a live link (under mu). A link that the server
  // closed while it lay idle (its time-out, a restart) or that broke during the last statement
  // is replaced first, as a pool replaces a bad connection.
  base::Result<PreparedStatement*> Prepare(const std::string& text) {
    if (Stale()) {
      // Cached statements belong to the old handle, so they go while it still exists. The new link
      // is a fresh session: session variables, temporary tables and an open transaction from the
      // old one are gone.
      cache_.Clear();
      auto m = Connect(config_, limits_);
      if (!m) return m.error();
      m_ = std::move(*m);
      // The cache must point at the new handle, because the assignment above closed the one it was
      // built with.
      cache_ = StatementCache(m_.get());
    }
    return cache_.Prepare(text);
  }

  // The failure of a statement that ran up to the limit: the server stops it there, but some
  // statements (a sleep) end quietly when stopped, so the time itself is the judge.
  std::optional<base::Error> TimedOut(std::chrono::steady_clock::time_point start) const {
    // Reaching the limit exactly counts as too late. The message shows whole seconds where it can:
    // 30000 ms reads "30s" and 1500 ms reads "1500ms". Callers take the start time before Prepare,
    // so a reconnection counts towards the limit.
    const auto limit = limits_.statement;
    if (std::chrono::steady_clock::now() - start < limit) return std::nullopt;
    const std::string text = limit.count() % 1000 == 0 ? std::to_string(limit.count() / 1000) + "s"
                                                       : std::to_string(limit.count()) + "ms";
    return base::Error("statement timed out after " + text + " and was cancelled");
  }

  void Close() {
    // Waits for a running statement to finish. The mutex is not recursive, so a caller that
    // already holds it must not call this.
    std::lock_guard lock(mu_);
    // Statements are released before the handle they belong to. Both steps can be repeated, which
    // lets a script's close, the context hook and the destructor each call Close.
    cache_.Clear();
    m_.reset();
  }

 private:
  // Between statements the server sends nothing: a readable or missing socket means the link
  // is gone.
  bool Stale() const {
    // Needs a handle, so Query and Execute check closed() before they call Prepare.
    const int fd = static_cast<int>(MySql().get_socket(m_.get()));
    if (fd < 0) return true;
    pollfd p{fd, POLLIN, 0};
    // A zero time-out makes this a glance, not a wait. An error from poll (-1) also counts as
    // stale and leads to a new link.
    return poll(&p, 1, 0) != 0;
  }

  std::mutex mu_;
  MySQLPtr m_;
  StatementCache cache_;
  const MySQLConfig config_;
  const MySQLLimits limits_;
};

// Reads the whole result into memory under the lock, then publishes it in the instance's "rows"
// field and returns the instance, so calls can be chained. After any failure the rows of the
// previous query stay in place.
base::Result<Value> Query(const runtime::Context& ctx, MySQLConnection& conn, const Value& self,
                          runtime::Args args) {
  auto s = QueryArgs(ctx, "mysql.query", args);
  if (!s) return s.error();
  std::vector<Value> rows;
  {
    std::lock_guard lock(conn.mu());
    if (conn.closed()) return ctx.Errorf("mysql baglantisi kapali");
    const auto start = std::chrono::steady_clock::now();
    auto stmt = conn.Prepare(s->text);
    if (!stmt) return ctx.Errorf("sorgu calistirilamadi: %v", stmt.error());
    if (auto st = (*stmt)->Execute(s->params); !st) {
      if (auto late = conn.TimedOut(start)) return ctx.Errorf("sorgu sonucu okunamadi: %v", *late);
      return ctx.Errorf("sorgu calistirilamadi: %v", st.error());
    }
    auto read = (*stmt)->ReadRows();
    // Checked before the read's own error, because a stopped statement may look like a complete,
    // shorter result or fail with a less telling message.
    if (auto late = conn.TimedOut(start)) return ctx.Errorf("sorgu sonucu okunamadi: %v", *late);
    if (!read) {
      // The fault's stage only selects the wording; an error of another type is reported as a
      // failure to read the result.
      const ReadFault* f = read.error().As<ReadFault>();
      const ReadFault::Stage stage = f ? f->stage : ReadFault::kRows;
      const char* fmt = stage == ReadFault::kColumns ? "sutunlar okunamadi: %v"
                        : stage == ReadFault::kRow   ? "satir okunamadi: %v"
                                                     : "sorgu sonucu okunamadi: %v";
      return ctx.Errorf(fmt, read.error());
    }
    rows = std::move(*read);
  }
  self.AsInstance()->Fields->Set("rows", Value(NewRowsInstance(std::move(rows))));
  return self;
}

// Returns the number of affected rows and leaves the insert id in the "last_insert_id" field,
// which changes only when the command succeeds.
base::Result<Value> Execute(const runtime::Context& ctx, MySQLConnection& conn, const Value& self,
                            runtime::Args args) {
  auto s = QueryArgs(ctx, "mysql.execute", args);
  if (!s) return s.error();
  int64_t affected = 0, insert_id = 0;
  {
    std::lock_guard lock(conn.mu());
    if (conn.closed()) return ctx.Errorf("mysql baglantisi kapali");
    const auto start = std::chrono::steady_clock::now();
    auto stmt = conn.Prepare(s->text);
    if (!stmt) return ctx.Errorf("komut calistirilamadi: %v", stmt.error());
    auto done = (*stmt)->Run(s->params);
    // Elapsed time is judged even when Run succeeded, so a command that finishes at or past the
    // limit is reported as timed out and its counts are dropped.
    if (auto late = conn.TimedOut(start)) return ctx.Errorf("komut calistirilamadi: %v", *late);
    if (!done) return ctx.Errorf("komut calistirilamadi: %v", done.error());
    conn.last_insert_id = done->insert_id;
    affected = done->affected;
    // Copied while the lock is held, so the field set below belongs to this command even if
    // another one follows at once.
    insert_id = conn.last_insert_id;
  }
  self.AsInstance()->Fields->Set("last_insert_id", runtime::NewInt(insert_id));
  return runtime::NewInt(affected);
}

}  // namespace

base::Result<Value> NewMySQL(const runtime::Context& ctx, runtime::Args args,
                             const MySQLLimits& limits) {
  constexpr std::string_view kName = "new mysql";
  if (auto st = stdlib::WantArgs(ctx, kName, args, 1, 1); !st) return st.error();
  auto options = stdlib::ArgObject(ctx, kName, args, 0);
  if (!options) return options.error();
  auto config = ReadConfig(ctx, **options);
  if (!config) return config.error();
  auto m = Connect(*config, limits);
  if (!m) return ctx.Errorf("mysql baglantisi kurulamadi: %v", m.error());
  // The hook and the four methods share ownership, so the object outlives whichever of them goes
  // first; Close ends the link itself earlier.
  auto conn = std::make_shared<MySQLConnection>(std::move(*m), std::move(*config), limits);
  // Ends the link when the context closes, even if the script never called close.
  ctx.OnClose([conn] { conn->Close(); });

  auto inst = runtime::NewInstance("mysql");
  // Both fields exist from the start, so a script can read them before its first statement.
  inst->Fields->Set("rows", Value(NewRowsInstance({})));
  inst->Fields->Set("last_insert_id", runtime::NewInt(0));
  const Value self(inst);
  // query and execute are bound to the instance because they write its fields; close and is_closed
  // use only the connection and need no instance.
  inst->Methods["query"] = Value(runtime::NewBoundNative(
      "mysql.query", self, [conn](const runtime::Context& c, const Value& bound, runtime::Args a) {
        return Query(c, *conn, bound, a);
      }));
  inst->Methods["execute"] = Value(
      runtime::NewBoundNative("mysql.execute", self,
                              [conn](const runtime::Context& c, const Value& bound,
                                     runtime::Args a) { return Execute(c, *conn, bound, a); }));
  inst->Methods["close"] = Value(runtime::NewNative(
      "mysql.close", [conn](const runtime::Context& c, runtime::Args a) -> base::Result<Value> {
        if (auto st = stdlib::WantArgs(c, "mysql.close", a, 0, 0); !st) return st.error();
        conn->Close();
        return Value::Null();
      }));
  inst->Methods["is_closed"] = Value(runtime::NewNative(
      "mysql.is_closed", [conn](const runtime::Context&, runtime::Args) -> base::Result<Value> {
        // Takes the lock because Close may be emptying the handle on another thread, so this can
        // wait for a running statement.
        std::lock_guard lock(conn->mu());
        return Value::Bool(conn->closed());
      }));
  return self;
}

}  // namespace tavik::connect

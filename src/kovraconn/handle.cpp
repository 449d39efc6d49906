/*
 * Carries a script's database work from login to results. Login picks the remote or the embedded
 * way from target_ and installs the connection with Adopt; Run and Schemas then take it through
 * Connection and turn failures into script errors. mu_ guards conn_ and closed_ but is not held
 * during a query. Path and KovQL string helpers stand beside the handle.
 */
#include "kovraconn/handle.h"

#include <chrono>
#include <filesystem>

#include "kovraconn/remote.h"
#include "runtime/error.h"

namespace tavik::kovraconn {

namespace {

constexpr auto kQueryTimeout = std::chrono::seconds(30);

// Built anew for each run, so the 30 seconds count from that run; the script's own stop signal is
// passed along as well.
kovra::Context QueryContext(const runtime::Context& ctx) {
  kovra::Context k;
  k.stop = ctx.Done();
  return k.WithTimeout(kQueryTimeout);
}

}  // namespace

std::string_view ErrorKind(const base::Error& err) {
  const std::string code = kovra::ErrorCode(err);
  if (code == "not_found") return "NotFound";
  if (code == "schema_exists") return "SchemaExists";
  if (code == "unique_violation") return "UniqueViolation";
  if (code == "check_failed") return "CheckFailed";
  if (code == "permission_denied") return "PermissionDenied";
  return "KovraError";
}

namespace {

// True when every component of `path` is a name: no empty one, no "." and no "..", and no
// slash at the end. `absolute` asks for the leading slash too.
bool CleanPath(std::string_view path, bool absolute) {
  // Comparing the two booleans refuses "/a" where a relative path is asked for and "a" where an
  // absolute one is.
  if (path.empty() || path.starts_with('/') != absolute) return false;
  if (absolute) path.remove_prefix(1);
  if (path.empty()) return true;  // "/"
  for (;;) {
    const size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    // A slash at the end leaves an empty last part: "a/" passes "a", then fails on "".
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

}  // namespace

std::string AbsPath(std::string_view cwd, std::string_view path) {
  // A clean name under a clean directory (a connect per request) needs no normalizing.
  if (CleanPath(path, true)) return std::string(path);
  if (CleanPath(path, false) && CleanPath(cwd, true)) {
    std::string out(cwd);
    // A root directory already ends in its slash: "/" and "x" give "/x", "/srv" and "x" give
    // "/srv/x".
    if (out.size() > 1) out.push_back('/');
    out += path;
    return out;
  }
  std::filesystem::path p(path);
  if (p.is_relative()) p = std::filesystem::path(cwd) / p;
  // Normalizing works on the text alone, without looking at the disk: "../b" under "/srv/a"
  // becomes "/srv/b". One spelling per path matters because the cache finds open databases by the
  // exact string.
  std::string out = p.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

void AppendKovqlString(std::string& out, std::string_view text) {
  out.push_back('\'');
  // Runs without a quote or backslash go in whole: a bulk write quotes every key of every row.
  size_t from = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' && text[i] != '\'') continue;
    out.append(text, from, i - from);
    out.push_back('\\');
    // The run restarts at the special character itself, so it is copied after its backslash: a'b
    // is written as 'a\'b'.
    from = i;
  }
  out.append(text, from);
  out.push_back('\'');
}

std::string KovqlString(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  AppendKovqlString(out, text);
  return out;
}

base::Status Handle::Login(const runtime::Context& ctx, std::string_view user,
                           std::string_view password) {
  if (user.empty()) {
    return ctx.Errorf("kovra: kullanici adi gerekli: .credentials({user: 'root', pass: ...})");
  }
  if (target_.remote) {
    RemoteRequest req;
    req.cfg = {target_.addr, target_.ca_file, target_.cert_file, target_.key_file,
               target_.server_name};
    req.database = target_.database;
    req.user = std::string(user);
    req.password = std::string(password);
    // A new remote connection opens its session before OpenRemote returns it, so refused
    // credentials show up here.
    auto conn = OpenRemote(req);
    if (!conn) return ctx.Errorf("%s", conn.error().Message());
    Adopt(std::move(*conn));
    return {};
  }
  auto db = OpenEmbedded(OpenRequest{target_.path, target_.open});
  if (!db) return ctx.Errorf("%s", db.error().Message());
  bool created_root = false;
  // OpenEmbedded hands out the shared database without asking for a password, so this check has to
  // pass before Adopt. A failed login leaves the handle's earlier connection in place.
  if (auto st = (*db)->Login(user, password, &created_root); !st) {
    return ctx.Errorf("kovra: %v", st.error());
  }
  if (created_root) {
    // The first login of an empty database chose the root password; say so once.
    ctx.Err() << "[tavik] kovra: " << target_.path
              << " veritabaninda kullanici yoktu; root bu baglantinin parolasiyla olusturuldu\n";
  }
  Adopt(std::make_shared<EmbeddedConn>(std::move(*db), std::string(user)));
  return {};
}

// closed_ is left alone, so a login after Close does not open the handle again.
void Handle::Adopt(std::shared_ptr<Conn> conn) {
  std::lock_guard lock(mu_);
  conn_ = std::move(conn);
}

kovra::RunOutcome EmbeddedConn::Exec(const kovra::Context& ctx, std::string_view script,
                                     const std::vector<kovra::Param>& params,
                                     kovra::Answers answers) {
  // The database is shared by connections of different users, so the user goes along with each
  // run.
  return db_->db().ExecAs(ctx, user_, script, params, answers);
}

kovra::RunOutcome EmbeddedConn::ExecRows(const kovra::Context& ctx, std::string_view script,
                                         const std::vector<kovra::Param>& params,
                                         kovra::RowSink& rows) {
  return db_->db().ExecAs(ctx, user_, script, params, rows);
}

base::Result<std::vector<std::string>> EmbeddedConn::Schemas() {
  auto names = db_->db().ReadableSchemas(user_);
  if (!names) return names.error();
  return std::move(*names);
}

base::Result<std::shared_ptr<Conn>> Handle::Connection(const runtime::Context& ctx) {
  std::lock_guard lock(mu_);
  if (closed_) return ctx.Errorf("kovra baglantisi kapali");
  if (!conn_)
    return ctx.Errorf("kovra: once kimlik verin: $db.credentials({user: 'root', pass: ...})");
  // The caller gets its own shared pointer, which keeps the connection alive after the lock is
  // released even if another login replaces conn_ meanwhile.
  return conn_;
}

namespace {

// The results of a run, or its error with the script error kind of a database error.
base::Result<std::vector<kovra::StatementResult>> Results(const runtime::Context& ctx,
                                                          kovra::RunOutcome out) {
  if (!out.error) return std::move(out.results);
  const std::string message = RemoteText(out.error).Message();
  std::string_view text = message;
  // The format below adds this prefix itself; without the cut the message would start with it
  // twice.
  if (text.starts_with("kovra: ")) text.remove_prefix(7);
  return runtime::KindErrorf(ctx.Pos(), ErrorKind(out.error), "kovra: %s", text);
}

}  // namespace

base::Result<std::vector<kovra::StatementResult>> Handle::Run(
    const runtime::Context& ctx, std::string_view script, const std::vector<kovra::Param>& params,
    kovra::Answers answers) {
  auto conn = Connection(ctx);
  if (!conn) return conn.error();
  return Results(ctx, (*conn)->Exec(QueryContext(ctx), script, params, answers));
}

base::Result<std::vector<kovra::StatementResult>> Handle::Run(
    const runtime::Context& ctx, std::string_view script, const std::vector<kovra::Param>& params,
    kovra::RowSink& rows) {
  auto conn = Connection(ctx);
  if (!conn) return conn.error();
  return Results(ctx, (*conn)->ExecRows(QueryContext(ctx), script, params, rows));
}

base::Result<std::vector<std::string>> Handle::Schemas(const runtime::Context& ctx) {
  auto conn = Connection(ctx);
  if (!conn) return conn.error();
  auto names = (*conn)->Schemas();
  if (!names) return ctx.Errorf("kovra: %v", RemoteText(names.error()));
  return names;
}

void Handle::Close() {
  std::lock_guard lock(mu_);
  // Marks the handle and leaves conn_ alone: the connection may be shared through the cache, and a
  // run that already holds it goes on.
  closed_ = true;
}

bool Handle::Closed() {
  std::lock_guard lock(mu_);
  return closed_;
}

}  // namespace tavik::kovraconn

#pragma once

// Test support: real PostgreSQL and MariaDB servers on free loopback ports in temporary
// directories, stopped and removed when the handle goes. Header-only; included by tests alone.

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <mysql.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tavik::connect::testing {

namespace fs = std::filesystem;

// A loopback port that was free a moment ago.
inline int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// The first of `candidates` that is an executable file, or empty.
inline std::string FindProgram(const std::vector<std::string>& candidates) {
  for (const auto& c : candidates) {
    if (access(c.c_str(), X_OK) == 0) return c;
  }
  return {};
}

// Who a server runs as: PostgreSQL refuses to run as root, so root hands it to `nobody`.
struct RunAs {
  bool drop = false;
  uid_t uid = 0;
  gid_t gid = 0;
};

inline RunAs Unprivileged() {
  RunAs r;
  if (geteuid() != 0) return r;
  if (const passwd* pw = getpwnam("nobody")) {
    r.drop = true;
    r.uid = pw->pw_uid;
    r.gid = pw->pw_gid;
  }
  return r;
}

// Starts `argv` with its output in `log`; returns the child's pid (or -1).
inline pid_t Spawn(const std::vector<std::string>& argv, const std::string& log, RunAs as = {}) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out >= 0 && as.drop) (void)fchown(out, as.uid, as.gid);
  const pid_t pid = fork();
  if (pid == 0) {
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    if (as.drop && (setgroups(0, nullptr) != 0 || setgid(as.gid) != 0 || setuid(as.uid) != 0)) {
      _exit(126);
    }
    execv(args[0], args.data());
    _exit(127);
  }
  if (out >= 0) close(out);
  return pid;
}

inline int Wait(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string MakeTempDir(const char* prefix, RunAs as) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  if (!mkdtemp(tmpl.data())) return {};
  if (as.drop) (void)chown(tmpl.c_str(), as.uid, as.gid);
  return tmpl;
}

inline std::string ReadLog(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A server's freshly initialised data directory, made once per build and server binary by
// `make` (which fills the directory it is given) and kept under the build tree; each server
// starts on a copy, since initialising takes seconds. Empty when `make` fails.
inline fs::path CachedDataDir(const std::string& binary, const std::string& name,
                              const std::function<bool(const fs::path&)>& make) {
  struct stat st {};
  stat(binary.c_str(), &st);
  const fs::path dir = fs::path(TAVIK_BINARY_DIR) / "test-servers" /
                       (name + "-" + std::to_string(st.st_mtime) + "-" + std::to_string(geteuid()));
  std::error_code ec;
  fs::create_directories(dir.parent_path(), ec);
  const int lock = open((dir.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  flock(lock, LOCK_EX);
  if (!fs::exists(dir / "ready")) {
    fs::remove_all(dir, ec);
    fs::create_directories(dir, ec);
    if (make(dir / "data")) std::ofstream(dir / "ready") << "ok\n";
  }
  close(lock);  // also drops the lock
  return fs::exists(dir / "ready") ? dir / "data" : fs::path();
}

// Copies a cached data directory to `to`, owned by `as` and closed to others.
inline bool CopyDataDir(const fs::path& from, const fs::path& to, RunAs as) {
  std::error_code ec;
  fs::copy(from, to, fs::copy_options::recursive, ec);
  if (ec) return false;
  fs::permissions(to, fs::perms::owner_all, ec);
  if (as.drop) {
    (void)chown(to.c_str(), as.uid, as.gid);
    for (const auto& e : fs::recursive_directory_iterator(to)) {
      (void)lchown(e.path().c_str(), as.uid, as.gid);
    }
  }
  return true;
}

// A PostgreSQL 15 server with superuser `tavik` (password kPassword) and database `tavik`.
class PgServer {
 public:
  static constexpr const char* kUser = "tavik";
  static constexpr const char* kPassword = "s3cret-pg";

  // The server, or nullopt with `why` set (binaries missing, or the start failed).
  static std::unique_ptr<PgServer> Start(std::string& why) {
    std::string bin;
    for (const char* v : {"17", "16", "15", "14", "13"}) {
      bin = FindProgram({std::string("/usr/lib/postgresql/") + v + "/bin/postgres"});
      if (!bin.empty()) break;
    }
    if (bin.empty()) {
      why = "PostgreSQL server binaries not found (scripts/install-deps.sh installs postgresql)";
      return nullptr;
    }
    const std::string bindir = fs::path(bin).parent_path().string();
    auto s = std::unique_ptr<PgServer>(new PgServer());
    s->as_ = Unprivileged();
    s->dir_ = MakeTempDir("tavik-pg-", s->as_);
    const std::string log = s->dir_ + "/server.log";
    const fs::path cached = CachedDataDir(bin, "postgres", [&](const fs::path& data) {
      // initdb runs as the server's user, in a directory that user can reach.
      const std::string work = MakeTempDir("tavik-initdb-", s->as_);
      std::ofstream(work + "/pw") << kPassword << "\n";
      if (s->as_.drop) (void)chown((work + "/pw").c_str(), s->as_.uid, s->as_.gid);
      const int rc = Wait(Spawn(
          {bindir + "/initdb", "-D", work + "/data", "-U", kUser, "--pwfile=" + work + "/pw",
           "--auth=scram-sha-256", "-E", "UTF8", "--no-locale", "--no-sync", "--no-instructions"},
          log, s->as_));
      std::error_code ec;
      if (rc == 0) fs::copy(work + "/data", data, fs::copy_options::recursive, ec);
      fs::remove_all(work, ec);
      return rc == 0 && !ec;
    });
    if (cached.empty() || !CopyDataDir(cached, s->dir_ + "/data", s->as_)) {
      why = "initdb failed: " + ReadLog(log);
      return nullptr;
    }
    s->port_ = FreePort();
    s->pid_ =
        Spawn({bin, "-D", s->dir_ + "/data", "-p", std::to_string(s->port_), "-k", s->dir_, "-c",
               "listen_addresses=127.0.0.1", "-c", "fsync=off", "-c", "full_page_writes=off", "-c",
               "synchronous_commit=off", "-c", "shared_buffers=16MB", "-c", "max_connections=20"},
              log, s->as_);
    const std::string ping = "host=127.0.0.1 port=" + std::to_string(s->port_) + " dbname=postgres";
    for (int i = 0; i < 300; ++i) {
      if (PQping(ping.c_str()) == PQPING_OK) {
        if (auto err = s->Exec("CREATE DATABASE tavik"); !err.empty()) {
          why = "creating the database failed: " + err;
          return nullptr;
        }
        return s;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    why = "PostgreSQL did not start: " + ReadLog(log);
    return nullptr;
  }

  ~PgServer() {
    if (pid_ > 0) {
      kill(pid_, SIGQUIT);  // immediate shutdown: the data is thrown away anyway
      Wait(pid_);
    }
    if (!dir_.empty()) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
  }

  int port() const { return port_; }

  // Runs `sql` as the superuser on database `db`; the error text, or empty.
  std::string Exec(const std::string& sql, const std::string& db = "postgres") const {
    const std::string port = std::to_string(port_);
    const char* keys[] = {"host", "port", "user", "password", "dbname", nullptr};
    const char* vals[] = {"127.0.0.1", port.c_str(), kUser, kPassword, db.c_str(), nullptr};
    PGconn* c = PQconnectdbParams(keys, vals, 0);
    std::string err;
    if (PQstatus(c) != CONNECTION_OK) {
      err = PQerrorMessage(c);
    } else {
      PGresult* r = PQexec(c, sql.c_str());
      const auto st = PQresultStatus(r);
      if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) err = PQresultErrorMessage(r);
      PQclear(r);
    }
    PQfinish(c);
    return err;
  }

 private:
  PgServer() = default;
  RunAs as_;
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// A MariaDB server with user `tavik` (password kPassword) owning database `tavik`.
class MariaServer {
 public:
  static constexpr const char* kUser = "tavik";
  static constexpr const char* kPassword = "s3cret-my";

  static std::unique_ptr<MariaServer> Start(std::string& why) {
    const std::string server = FindProgram({"/usr/sbin/mariadbd", "/usr/bin/mariadbd"});
    const std::string install =
        FindProgram({"/usr/bin/mariadb-install-db", "/usr/sbin/mariadb-install-db"});
    if (server.empty() || install.empty()) {
      why = "MariaDB server binaries not found (scripts/install-deps.sh installs mariadb-server)";
      return nullptr;
    }
    auto s = std::unique_ptr<MariaServer>(new MariaServer());
    s->dir_ = MakeTempDir("tavik-my-", {});
    const std::string log = s->dir_ + "/server.log";
    const std::string user = geteuid() == 0 ? "root" : std::string(getpwuid(geteuid())->pw_name);
    const fs::path cached = CachedDataDir(server, "mariadb", [&](const fs::path& data) {
      return Wait(Spawn({install, "--no-defaults", "--datadir=" + data.string(), "--user=" + user,
                         "--auth-root-authentication-method=normal", "--skip-test-db",
                         "--skip-name-resolve", "--innodb-log-file-size=4M"},
                        log)) == 0;
    });
    if (cached.empty()) {
      why = "mariadb-install-db failed: " + ReadLog(log);
      return nullptr;
    }
    if (!CopyDataDir(cached, s->dir_ + "/data", {})) {
      why = "copying the MariaDB data directory failed";
      return nullptr;
    }
    s->port_ = FreePort();
    s->socket_ = s->dir_ + "/sock";
    s->pid_ = Spawn({server, "--no-defaults", "--datadir=" + s->dir_ + "/data",
                     "--port=" + std::to_string(s->port_), "--bind-address=127.0.0.1",
                     "--socket=" + s->socket_, "--pid-file=" + s->dir_ + "/pid", "--user=" + user,
                     "--skip-name-resolve", "--skip-log-bin", "--innodb-buffer-pool-size=16M",
                     "--innodb-log-file-size=4M", "--innodb-flush-log-at-trx-commit=0",
                     "--innodb-doublewrite=0", "--performance-schema=OFF", "--max-connections=30"},
                    log);
    for (int i = 0; i < 400; ++i) {
      if (s->Exec("CREATE DATABASE IF NOT EXISTS tavik").empty()) {
        const std::string create =
            std::string("CREATE USER IF NOT EXISTS 'tavik'@'%' IDENTIFIED BY '") + kPassword + "'";
        for (const std::string& sql :
             {create, std::string("GRANT ALL ON *.* TO 'tavik'@'%' WITH GRANT OPTION")}) {
          if (auto err = s->Exec(sql); !err.empty()) {
            why = "setting up MariaDB failed: " + err;
            return nullptr;
          }
        }
        return s;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    why = "MariaDB did not start: " + ReadLog(log);
    return nullptr;
  }

  ~MariaServer() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);  // the data is thrown away anyway
      Wait(pid_);
    }
    if (!dir_.empty()) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
  }

  int port() const { return port_; }

  // Runs `sql` as root over the server's socket; the error text, or empty.
  std::string Exec(const std::string& sql) const {
    MYSQL* m = mysql_init(nullptr);
    unsigned protocol = MYSQL_PROTOCOL_SOCKET;
    mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
    std::string err;
    if (!mysql_real_connect(m, "localhost", "root", "", nullptr, 0, socket_.c_str(), 0)) {
      err = mysql_error(m);
    } else if (mysql_real_query(m, sql.data(), sql.size()) != 0) {
      err = mysql_error(m);
    }
    mysql_close(m);
    return err;
  }

  // The first column of the first row of `sql` as text ("ERR <text>" on failure).
  std::string Scalar(const std::string& sql) const {
    MYSQL* m = mysql_init(nullptr);
    unsigned protocol = MYSQL_PROTOCOL_SOCKET;
    mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
    std::string out;
    if (!mysql_real_connect(m, "localhost", "root", "", nullptr, 0, socket_.c_str(), 0) ||
        mysql_real_query(m, sql.data(), sql.size()) != 0) {
      out = std::string("ERR ") + mysql_error(m);
    } else if (MYSQL_RES* r = mysql_store_result(m)) {
      MYSQL_ROW row = mysql_fetch_row(r);
      if (row && row[0]) out = row[0];
      mysql_free_result(r);
    }
    mysql_close(m);
    return out;
  }

 private:
  MariaServer() = default;
  std::string dir_;
  std::string socket_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace tavik::connect::testing

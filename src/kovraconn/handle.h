#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "kovra/kovra/db.h"
#include "kovraconn/cache.h"
#include "runtime/context.h"

namespace tavik::kovraconn {

// Where a connection goes; fixed once connect returns.
struct Target {
  bool remote = false;
  std::string path;  // embedded: absolute, clean
  kovra::Options open;
  std::string addr;                                       // remote: host and port
  std::string database;                                   // remote: the name on the server
  std::string ca_file, cert_file, key_file, server_name;  // remote: absolute when set
  std::string user;                                       // the default login user; may be empty
};

// The operations behind a logged-in connection.
class Conn {
 public:
  virtual ~Conn() = default;
  // A counted answer may come without its rows (RowsAffected still counts them).
  virtual kovra::RunOutcome Exec(const kovra::Context& ctx, std::string_view script,
                                 const std::vector<kovra::Param>& params,
                                 kovra::Answers answers) = 0;
  // A run whose reads may give their rows to `rows` as they are found; one that keeps them
  // in its results instead (as this default does) is read from there.
  virtual kovra::RunOutcome ExecRows(const kovra::Context& ctx, std::string_view script,
                                     const std::vector<kovra::Param>& params, kovra::RowSink&) {
    return Exec(ctx, script, params, kovra::Answers::kPacked);
  }
  // The schemas the user may read.
  virtual base::Result<std::vector<std::string>> Schemas() = 0;
};

// A logged-in embedded connection: the shared database and the user it acts as.
class EmbeddedConn final : public Conn {
 public:
  EmbeddedConn(std::shared_ptr<EmbeddedDB> db, std::string user)
      : db_(std::move(db)), user_(std::move(user)) {}
  kovra::RunOutcome Exec(const kovra::Context& ctx, std::string_view script,
                         const std::vector<kovra::Param>& params, kovra::Answers answers) override;
  kovra::RunOutcome ExecRows(const kovra::Context& ctx, std::string_view script,
                             const std::vector<kovra::Param>& params,
                             kovra::RowSink& rows) override;
  base::Result<std::vector<std::string>> Schemas() override;

 private:
  std::shared_ptr<EmbeddedDB> db_;
  std::string user_;
};

// The state behind one script connection object.
class Handle {
 public:
  explicit Handle(Target target) : target_(std::move(target)) {}
  const Target& target() const { return target_; }

  base::Status Login(const runtime::Context& ctx, std::string_view user, std::string_view password);
  base::Result<std::shared_ptr<Conn>> Connection(const runtime::Context& ctx);
  // Makes `conn` the handle's connection (what a successful login does).
  void Adopt(std::shared_ptr<Conn> conn);
  // Runs query text; failures carry the error kinds of database errors.
  base::Result<std::vector<kovra::StatementResult>> Run(
      const runtime::Context& ctx, std::string_view script, const std::vector<kovra::Param>& params,
      kovra::Answers answers = kovra::Answers::kRows);
  // Runs query text whose reads may give their rows to `rows` (see Conn::ExecRows).
  base::Result<std::vector<kovra::StatementResult>> Run(const runtime::Context& ctx,
                                                        std::string_view script,
                                                        const std::vector<kovra::Param>& params,
                                                        kovra::RowSink& rows);
  base::Result<std::vector<std::string>> Schemas(const runtime::Context& ctx);
  void Close();
  bool Closed();

 private:
  const Target target_;
  std::mutex mu_;
  std::shared_ptr<Conn> conn_;
  bool closed_ = false;
};

// The script error kind of a database error.
std::string_view ErrorKind(const base::Error& err);

// `path` made absolute against `cwd` and lexically normal, without a trailing slash.
std::string AbsPath(std::string_view cwd, std::string_view path);

// A script text quoted as a query-language string.
std::string KovqlString(std::string_view text);
// The same, appended to `out`.
void AppendKovqlString(std::string& out, std::string_view text);

}  // namespace tavik::kovraconn

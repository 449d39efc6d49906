#pragma once

#include <mysql.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "connect/sql.h"
#include "runtime/value.h"

// Server-side prepared statements of one MariaDB Connector/C connection.
namespace tavik::connect {

// The last error of a connection: "Error <code> (<state>): <text>" for a server error, the
// client's text otherwise.
base::Error ClientError(MYSQL* m);

// Where reading a result failed.
struct ReadFault : base::ErrorDetail {
  enum Stage { kColumns, kRow, kRows };
  explicit ReadFault(Stage s) : stage(s) {}
  Stage stage;
};

// What a command reports.
struct CommandResult {
  int64_t affected = 0;
  int64_t insert_id = 0;
};

// One statement prepared on the server, with its result buffers.
class PreparedStatement {
 public:
  // Prepares `text` on `m`; the statement text is never split (one statement per call).
  static base::Result<std::unique_ptr<PreparedStatement>> Prepare(MYSQL* m, std::string_view text);
  ~PreparedStatement();
  PreparedStatement(const PreparedStatement&) = delete;
  PreparedStatement& operator=(const PreparedStatement&) = delete;

  // Binds `params` in order and executes.
  base::Status Execute(const std::vector<Param>& params);
  // Every row of the executed statement as row objects; the result is released on every way
  // out. Errors carry a ReadFault.
  base::Result<std::vector<runtime::Value>> ReadRows();
  // Executes and reports the counts; a result set, if any, is discarded.
  base::Result<CommandResult> Run(const std::vector<Param>& params);

 private:
  // The buffer of one result column, by the kind of value it delivers.
  struct Column {
    enum Kind { kSigned, kUnsigned, kFloat, kDouble, kTime, kBytes } kind = kBytes;
    int64_t i = 0;
    float f = 0;
    double d = 0;
    MYSQL_TIME time{};
    std::string bytes;
    unsigned long length = 0;
    my_bool is_null = 0;
    my_bool error = 0;
  };

  PreparedStatement(MYSQL* m, MYSQL_STMT* stmt) : m_(m), stmt_(stmt) {}
  base::Error Fault() const;
  base::Status BindColumns(MYSQL_RES* meta);

  MYSQL* m_;
  MYSQL_STMT* stmt_;
  std::vector<Column> columns_;
  std::vector<MYSQL_BIND> result_binds_;
  std::vector<std::string> names_;
  bool columns_bound_ = false;
  std::optional<uint64_t> received_before_;  // bytes the connection had received at execution
};

// Prepared statements by text, so a repeated statement is prepared once.
class StatementCache {
 public:
  explicit StatementCache(MYSQL* m) : m_(m) {}
  base::Result<PreparedStatement*> Prepare(const std::string& text);
  void Clear() { cache_.clear(); }

 private:
  static constexpr size_t kCapacity = 64;
  MYSQL* m_;
  std::unordered_map<std::string, std::unique_ptr<PreparedStatement>> cache_;
};

}  // namespace tavik::connect

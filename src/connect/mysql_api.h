#pragma once

#include <mysql.h>

#include "base/result.h"

namespace tavik::connect {

// The MariaDB Connector/C functions the mysql class calls, resolved at run time: linking the
// library would map it and its TLS dependencies into every start of the program.
struct MySqlApi {
  decltype(&mysql_close) close = nullptr;
  decltype(&mysql_errno) errnum = nullptr;  // "errno" is a macro
  decltype(&mysql_error) error = nullptr;
  decltype(&mysql_fetch_fields) fetch_fields = nullptr;
  decltype(&mysql_free_result) free_result = nullptr;
  decltype(&mysql_get_server_info) get_server_info = nullptr;
  decltype(&mysql_get_socket) get_socket = nullptr;
  decltype(&mysql_init) init = nullptr;
  decltype(&mysql_num_fields) num_fields = nullptr;
  decltype(&mysql_options) options = nullptr;
  decltype(&mysql_real_connect) real_connect = nullptr;
  decltype(&mysql_real_query) real_query = nullptr;
  decltype(&mysql_sqlstate) sqlstate = nullptr;
  decltype(&mysql_ssl_set) ssl_set = nullptr;
  decltype(&mysql_stmt_affected_rows) stmt_affected_rows = nullptr;
  decltype(&mysql_stmt_bind_param) stmt_bind_param = nullptr;
  decltype(&mysql_stmt_bind_result) stmt_bind_result = nullptr;
  decltype(&mysql_stmt_close) stmt_close = nullptr;
  decltype(&mysql_stmt_errno) stmt_errno = nullptr;
  decltype(&mysql_stmt_error) stmt_error = nullptr;
  decltype(&mysql_stmt_execute) stmt_execute = nullptr;
  decltype(&mysql_stmt_fetch) stmt_fetch = nullptr;
  decltype(&mysql_stmt_fetch_column) stmt_fetch_column = nullptr;
  decltype(&mysql_stmt_field_count) stmt_field_count = nullptr;
  decltype(&mysql_stmt_free_result) stmt_free_result = nullptr;
  decltype(&mysql_stmt_init) stmt_init = nullptr;
  decltype(&mysql_stmt_insert_id) stmt_insert_id = nullptr;
  decltype(&mysql_stmt_param_count) stmt_param_count = nullptr;
  decltype(&mysql_stmt_prepare) stmt_prepare = nullptr;
  decltype(&mysql_stmt_result_metadata) stmt_result_metadata = nullptr;
  decltype(&mysql_stmt_sqlstate) stmt_sqlstate = nullptr;
  decltype(&mysql_stmt_store_result) stmt_store_result = nullptr;
};

inline constexpr const char* kMySqlSoname = "libmariadb.so.3";

// The process-wide table: the connector loaded from `kMySqlSoname` on the first call, from any
// thread; later calls give the same table or the same error
// ("libmariadb yuklenemedi: <dlerror text>").
base::Result<const MySqlApi*> LoadMySql();

// The loaded table; only for code that holds a connection, which LoadMySql() made possible.
const MySqlApi& MySql();

}  // namespace tavik::connect

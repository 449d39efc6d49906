/*
 * Finds the connector's functions by name at run time and hands them out as one table of typed
 * pointers. Symbols pairs the pointers of a table with the exported names that fill them,
 * LoadMySql passes that list to the generic loader once and keeps the outcome, and MySql gives the
 * bare table to code that already works on a connection.
 */
#include "connect/mysql_api.h"

#include "base/dynlib.h"

namespace tavik::connect {

namespace {

// A pointer added to MySqlApi needs an entry here too: without one nothing in this list fills it,
// and it keeps its null default.
std::vector<base::SymbolSlot> Symbols(MySqlApi& a) {
  return {{a.errnum, "mysql_errno"},
          {a.close, "mysql_close"},
          {a.error, "mysql_error"},
          {a.fetch_fields, "mysql_fetch_fields"},
          {a.free_result, "mysql_free_result"},
          {a.get_server_info, "mysql_get_server_info"},
          {a.get_socket, "mysql_get_socket"},
          {a.init, "mysql_init"},
          {a.num_fields, "mysql_num_fields"},
          {a.options, "mysql_options"},
          {a.real_connect, "mysql_real_connect"},
          {a.real_query, "mysql_real_query"},
          {a.sqlstate, "mysql_sqlstate"},
          {a.ssl_set, "mysql_ssl_set"},
          {a.stmt_affected_rows, "mysql_stmt_affected_rows"},
          {a.stmt_bind_param, "mysql_stmt_bind_param"},
          {a.stmt_bind_result, "mysql_stmt_bind_result"},
          {a.stmt_close, "mysql_stmt_close"},
          {a.stmt_errno, "mysql_stmt_errno"},
          {a.stmt_error, "mysql_stmt_error"},
          {a.stmt_execute, "mysql_stmt_execute"},
          {a.stmt_fetch, "mysql_stmt_fetch"},
          {a.stmt_fetch_column, "mysql_stmt_fetch_column"},
          {a.stmt_field_count, "mysql_stmt_field_count"},
          {a.stmt_free_result, "mysql_stmt_free_result"},
          {a.stmt_init, "mysql_stmt_init"},
          {a.stmt_insert_id, "mysql_stmt_insert_id"},
          {a.stmt_param_count, "mysql_stmt_param_count"},
          {a.stmt_prepare, "mysql_stmt_prepare"},
          {a.stmt_result_metadata, "mysql_stmt_result_metadata"},
          {a.stmt_sqlstate, "mysql_stmt_sqlstate"},
          {a.stmt_store_result, "mysql_stmt_store_result"}};
}

}  // namespace

base::Result<const MySqlApi*> LoadMySql() {
  // Never unmapped: the connector keeps process-wide state (its plug-ins, TLS) once initialised.
  static const auto loaded = base::LibraryTable<MySqlApi>::Load(kMySqlSoname, base::kNeverUnload,
                                                                "libmariadb yuklenemedi", Symbols);
  return base::TableOf(loaded);
}

// Takes the value without testing for an error, so a successful LoadMySql() has to come first. The
// reference is bound once and reused by later calls.
const MySqlApi& MySql() {
  static const MySqlApi& api = *LoadMySql().value();
  return api;
}

}  // namespace tavik::connect

#include "connect/mysql_api.h"

#include <mutex>
#include <optional>
#include <type_traits>

#include "base/dynlib.h"
#include "base/format.h"

namespace tavik::connect {

namespace {

struct Loaded {
  base::DynamicLibrary lib;
  MySqlApi api;
};

base::Result<Loaded> Load() {
  // Never unmapped: the connector keeps process-wide state (its plug-ins, TLS) once initialised.
  auto lib = base::DynamicLibrary::Open(kMySqlSoname, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!lib.ok()) return base::Errorf("libmariadb yuklenemedi: %s", lib.error().Message());
  MySqlApi api;
  // Naming each function once ties the looked-up symbol to the slot's type.
#define TAVIK_BIND(slot) \
  lib->Bind<std::remove_pointer_t<decltype(&mysql_##slot)>>(api.slot, "mysql_" #slot)
  for (const base::Status& s :
       {lib->Bind<std::remove_pointer_t<decltype(&mysql_errno)>>(api.errnum, "mysql_errno"),
        TAVIK_BIND(close),
        TAVIK_BIND(error),
        TAVIK_BIND(fetch_fields),
        TAVIK_BIND(free_result),
        TAVIK_BIND(get_server_info),
        TAVIK_BIND(get_socket),
        TAVIK_BIND(init),
        TAVIK_BIND(num_fields),
        TAVIK_BIND(options),
        TAVIK_BIND(real_connect),
        TAVIK_BIND(real_query),
        TAVIK_BIND(sqlstate),
        TAVIK_BIND(ssl_set),
        TAVIK_BIND(stmt_affected_rows),
        TAVIK_BIND(stmt_bind_param),
        TAVIK_BIND(stmt_bind_result),
        TAVIK_BIND(stmt_close),
        TAVIK_BIND(stmt_errno),
        TAVIK_BIND(stmt_error),
        TAVIK_BIND(stmt_execute),
        TAVIK_BIND(stmt_fetch),
        TAVIK_BIND(stmt_fetch_column),
        TAVIK_BIND(stmt_field_count),
        TAVIK_BIND(stmt_free_result),
        TAVIK_BIND(stmt_init),
        TAVIK_BIND(stmt_insert_id),
        TAVIK_BIND(stmt_param_count),
        TAVIK_BIND(stmt_prepare),
        TAVIK_BIND(stmt_result_metadata),
        TAVIK_BIND(stmt_sqlstate),
        TAVIK_BIND(stmt_store_result)}) {
    if (!s.ok()) return base::Errorf("libmariadb yuklenemedi: %s", s.error().Message());
  }
#undef TAVIK_BIND
  return Loaded{std::move(*lib), api};
}

}  // namespace

base::Result<const MySqlApi*> LoadMySql() {
  static std::once_flag once;
  static std::optional<base::Result<Loaded>> loaded;
  std::call_once(once, [] { loaded.emplace(Load()); });
  if (!loaded->ok()) return loaded->error();
  return &loaded->value().api;
}

const MySqlApi& MySql() {
  static const MySqlApi& api = *LoadMySql().value();
  return api;
}

}  // namespace tavik::connect

/*
 * Registers two database classes by name, each with a factory that passes the context and
 * arguments on to its constructor function.
 */
#include "connect/connect.h"

#include "connect/mysql.h"
#include "connect/postgres.h"

namespace tavik::connect {

void Register(stdlib::Registry& registry) {
  registry.RegisterClass("postgres", [](const runtime::Context& ctx, runtime::Args args) {
    return NewPostgres(ctx, args);
  });
  registry.RegisterClass(
      "mysql", [](const runtime::Context& ctx, runtime::Args args) { return NewMySQL(ctx, args); });
}

}  // namespace tavik::connect

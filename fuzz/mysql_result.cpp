// Reads arbitrary bytes as a MariaDB server's answers to the preparation and the execution of
// one statement, through the client library and the mysql class: the columns, the binary rows
// and their values as script values.
#include <signal.h>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <thread>

#include "connect/fake_mysql_testing.h"
#include "connect/mysql.h"
#include "runtime/instance.h"
#include "stdlib/testing.h"

namespace {

using tavik::runtime::Value;

}  // namespace

// The client library sizes some allocations by counts the server announces (a column count of
// billions asks for tens of gigabytes); it copes with a refused allocation, which is what a
// machine without overcommit gives too, but then loses what it had set up for the execution.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
extern "C" const char* __lsan_default_suppressions() { return "leak:mysql_stmt_execute\n"; }

// input := mode:1 length:2 (little-endian) prepared executed
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  static auto* const server = [] {
    signal(SIGPIPE, SIG_IGN);  // the server ends connections the client still writes to
    return new tavik::connect::testing::FakeMySqlServer();
  }();
  const bool query = data[0] % 2 == 0;
  const size_t split = std::min<size_t>(size - 3, data[1] | data[2] << 8);
  const std::string_view prepared(reinterpret_cast<const char*>(data + 3), split);
  const std::string_view executed(reinterpret_cast<const char*>(data + 3 + split),
                                  size - 3 - split);
  std::thread serve([&] { server->ServeOne(prepared, executed, /*next_ms=*/10); });

  tavik::stdlib::testing::FakeRun run;
  const auto ctx = run.Context();
  auto options = tavik::runtime::NewObject();
  options->Set("host", tavik::runtime::NewStr("127.0.0.1"));
  options->Set("port", tavik::runtime::NewInt(server->port()));
  options->Set("user", tavik::runtime::NewStr("u"));
  options->Set("database", tavik::runtime::NewStr("d"));
  std::vector<Value> args{Value(options)};
  // The server ends the connection after its answers, so no read waits for its limit.
  const tavik::connect::MySQLLimits limits{.connect = std::chrono::seconds(1),
                                           .statement = std::chrono::seconds(1)};
  auto db = tavik::connect::NewMySQL(ctx, args, limits);
  if (db) {
    auto& methods = db->AsInstance()->Methods;
    std::vector<Value> call{tavik::runtime::NewStr("SELECT v")};
    (void)methods.at(query ? "query" : "execute").AsNative()->Fn(ctx, call);
    (void)methods.at("close").AsNative()->Fn(ctx, {});
    methods.clear();  // outside a run nothing else breaks the object's cycle
  }
  serve.join();
  return 0;
}

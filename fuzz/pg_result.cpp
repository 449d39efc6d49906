// Reads arbitrary bytes as a PostgreSQL server's answer to one statement, through libpq and the
// postgres class: the answer's messages, its columns and their values as script values.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <thread>

#include "connect/fake_pg_testing.h"
#include "connect/postgres.h"
#include "runtime/instance.h"
#include "stdlib/testing.h"

namespace {

using tavik::runtime::Value;

// libpq makes room for the whole of a message as soon as it reads its length (up to 2 GiB), and
// the sanitizers make each such room costly; lengths far past the bytes that follow add nothing
// to what is tested here, so they are brought down to 64 KiB past the end.
void ClampLengths(std::string& answer) {
  size_t at = 0;
  while (at + 5 <= answer.size()) {
    auto* p = reinterpret_cast<unsigned char*>(answer.data() + at + 1);
    const uint32_t len = uint32_t{p[0]} << 24 | p[1] << 16 | p[2] << 8 | p[3];
    const size_t cap = answer.size() - at - 1 + 65536;
    if (len < 4) return;
    if (len > cap) {
      p[0] = static_cast<unsigned char>(cap >> 24);
      p[1] = static_cast<unsigned char>(cap >> 16);
      p[2] = static_cast<unsigned char>(cap >> 8);
      p[3] = static_cast<unsigned char>(cap);
      return;
    }
    at += 1 + len;
  }
}

}  // namespace

// libpq 15 itself loses a result when a server sends a row description and then starts a copy
// (its own test program shows the same leak); every result the connector takes is freed by it.
extern "C" const char* __lsan_default_suppressions() { return "leak:PQmakeEmptyPGresult\n"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static auto* const server = new tavik::connect::testing::FakePgServer();
  // The first byte picks the method; the rest is the answer.
  const bool query = data[0] % 2 == 0;
  std::string answer(reinterpret_cast<const char*>(data + 1), size - 1);
  ClampLengths(answer);
  std::thread serve([&] { server->ServeOne(answer); });

  tavik::stdlib::testing::FakeRun run;
  const auto ctx = run.Context();
  auto options = tavik::runtime::NewObject();
  options->Set("host", tavik::runtime::NewStr(server->dir()));
  options->Set("port", tavik::runtime::NewInt(tavik::connect::testing::FakePgServer::kPort));
  options->Set("user", tavik::runtime::NewStr("u"));
  options->Set("database", tavik::runtime::NewStr("d"));
  options->Set("sslmode", tavik::runtime::NewStr("disable"));
  std::vector<Value> args{Value(options)};
  // The server ends the connection after its answer, so no statement waits for its limit.
  const tavik::connect::PgLimits limits{.connect = std::chrono::seconds(5),
                                        .statement = std::chrono::seconds(5),
                                        .cancel_grace = std::chrono::milliseconds(100)};
  auto db = tavik::connect::NewPostgres(ctx, args, limits);
  if (db) {
    auto& methods = db->AsInstance()->Methods;
    std::vector<Value> call{tavik::runtime::NewStr("SELECT $1::text"), tavik::runtime::NewStr("p")};
    (void)methods.at(query ? "query" : "execute").AsNative()->Fn(ctx, call);
    (void)methods.at("close").AsNative()->Fn(ctx, {});
    methods.clear();  // outside a run nothing else breaks the object's cycle
  }
  serve.join();
  return 0;
}

// The mysql class against a real MariaDB server started for this test binary.

#include "connect/mysql.h"

#include <gtest/gtest.h>

#include "connect/script_testing.h"
#include "connect/test_servers.h"
#include "runtime/array.h"
#include "runtime/instance.h"
#include "runtime/object.h"
#include "stdlib/testing.h"

namespace tavik::connect {
namespace {

using testing::Fill;
using testing::MariaServer;
using testing::RunSource;

class MySQLTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = MariaServer::Start(why_).release(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (server_) return;
    if (why_.find("not found") != std::string::npos) GTEST_SKIP() << why_;
    FAIL() << why_;
  }

  static std::string Port() { return std::to_string(server_->port()); }

  // A script that opens $db on the test server first.
  static std::string Run(const std::string& body, const MySQLLimits& limits = {}) {
    const std::string open =
        "$db = new mysql({host: \"127.0.0.1\", port: {port}, user: \"tavik\", "
        "password: \"s3cret-my\", database: \"tavik\"})\n";
    return RunSource(Fill(open + body, "port", Port()), {}, limits);
  }

  static inline MariaServer* server_ = nullptr;
  static inline std::string why_;
};

TEST_F(MySQLTest, ConvertsEachColumnTypeToItsScriptValue) {
  struct Case {
    const char* type;
    const char* literal;
    std::string want;  // the value and its type, as out() writes them
  };
  const Case cases[] = {
      {"INT", "NULL", "null:null?"},
      {"TINYINT", "-5", "-5:int8"},
      {"BOOL", "true", "1:int8"},
      {"SMALLINT", "300", "300:int16"},
      {"MEDIUMINT", "-70000", "-70000:int32"},
      {"INT UNSIGNED", "4000000000", "4000000000:int64"},
      {"BIGINT", "5000000000", "5000000000:int64"},
      {"BIGINT UNSIGNED", "18446744073709551615", "18446744073709551615:string"},
      {"FLOAT", "0.1", "0.10000000149011612:float64"},
      {"DOUBLE", "2.25", "2.25:float64"},
      {"DECIMAL(10,3)", "12.5", "12.500:string"},
      {"VARCHAR(10)", "'héllo'", "héllo:string"},
      {"TEXT", "REPEAT('ab', 300)", [] {
         std::string s;
         for (int i = 0; i < 300; ++i) s += "ab";
         return s + ":string";
       }()},
      {"BLOB", "X'41420A'", "AB\n:string"},
      {"DATETIME", "'2024-01-02 03:04:05'", "2024-01-02T03:04:05Z:string"},
      {"DATETIME(6)", "'2024-01-02 03:04:05.678'", "2024-01-02T03:04:05Z:string"},
      {"DATE", "'2024-01-02'", "2024-01-02T00:00:00Z:string"},
      {"TIME", "'03:04:05'", "03:04:05:string"},
      {"YEAR", "2024", "2024:int16"},
      {"JSON", "'{\"b\": 1, \"a\": 2}'", "{\"b\": 1, \"a\": 2}:string"},
      {"BIT(8)", "b'01000001'", "A:string"},
      {"ENUM('a', 'b')", "'b'", "b:string"},
  };
  stdlib::testing::FakeRun run;
  const auto ctx = run.Context();
  auto options = runtime::NewObject();
  options->Set("host", runtime::NewStr("127.0.0.1"));
  options->Set("port", runtime::NewInt(server_->port()));
  options->Set("user", runtime::NewStr("tavik"));
  options->Set("password", runtime::NewStr("s3cret-my"));
  options->Set("database", runtime::NewStr("tavik"));
  std::vector<runtime::Value> args{runtime::Value(options)};
  auto db = NewMySQL(ctx, args);
  ASSERT_TRUE(db) << stdlib::testing::MessageOf(db.error());
  const auto& methods = db->AsInstance()->Methods;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string table = "tavik.c" + std::to_string(i);
    ASSERT_EQ(server_->Exec("CREATE TABLE " + table + " (v " + cases[i].type + ")"), "");
    ASSERT_EQ(server_->Exec("INSERT INTO " + table + " VALUES (" + cases[i].literal + ")"), "");
    std::vector<runtime::Value> q{runtime::NewStr("SELECT v FROM " + table)};
    auto r = methods.at("query").AsNative()->Fn(ctx, q);
    ASSERT_TRUE(r) << cases[i].type << ": " << stdlib::testing::MessageOf(r.error());
    const runtime::Value rows = *r->AsInstance()->Fields->Get("rows");
    const runtime::Value v =
        *rows.AsInstance()->Fields->Get("items")->AsArray()->Items[0].AsObject()->Get("v");
    EXPECT_EQ(stdlib::testing::Show(v), cases[i].want) << cases[i].type;
  }
  EXPECT_TRUE(methods.at("close").AsNative()->Fn(ctx, {}));
}

}  // namespace
}  // namespace tavik::connect

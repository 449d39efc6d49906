#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>

#include "kovra/kovra/db.h"
#include "kovra/storage/kill_child.h"

namespace kovra {
namespace {

// Step k of the workload as a script: create a schema, add a field to it, then either drop
// it or add another field.
std::string StepScript(uint64_t k) {
  const std::string n = std::to_string(k);
  switch (k % 3) {
    case 1:
      return "create_schema('s" + n +
             "').fields({id: {type: int64, primary_key: true}, e: {type: string, index: "
             "{unique: true}}}).commit()";
    case 2:
      return "alter_schema('s" + std::to_string(k - 1) +
             "').add_field({a: {type: int8, nullable: true}}).commit()";
    default:
      if (k % 6 == 0) return "drop_schema('s" + std::to_string(k - 2) + "').commit()";
      return "alter_schema('s" + std::to_string(k - 2) +
             "').add_field({b: {type: int8, nullable: true, index: true}}).commit()";
  }
}

// The schemas (name -> number of fields) after the first n steps.
std::map<std::string, size_t> Expected(uint64_t n) {
  std::map<std::string, size_t> out;
  for (uint64_t k = 1; k <= n; ++k) {
    if (k % 3 == 1) out["s" + std::to_string(k)] = 2;
    if (k % 3 == 2) out["s" + std::to_string(k - 1)] = 3;
    if (k % 3 == 0 && k % 6 == 0) out.erase("s" + std::to_string(k - 2));
    if (k % 3 == 0 && k % 6 != 0) out["s" + std::to_string(k - 2)] = 4;
  }
  return out;
}

std::map<std::string, size_t> Actual(DB& db) {
  std::map<std::string, size_t> out;
  auto schemas = db.Schemas();
  if (!schemas) return out;
  for (const auto& s : *schemas) out[s.name] = s.fields.size();
  return out;
}

[[noreturn]] void Child(const std::string& dir, uint64_t from, int fd) {
  auto db = DB::Open(dir);
  if (!db) _exit(2);
  for (uint64_t k = from + 1;; ++k) {
    if ((*db)->Exec({}, StepScript(k)).error) _exit(3);
    if (write(fd, &k, sizeof k) != sizeof k) _exit(4);
  }
}

// A process running schema scripts is killed at random moments; after each kill the reopened
// catalog is that of the acknowledged scripts, or of one more (the one in flight), and every
// schema's table can be read. KOVRA_CRASH_KILLS sets the number of kills.
TEST(DBCrash, KilledScriptRunnerKeepsTheCatalogInStep) {
  const char* env_kills = std::getenv("KOVRA_CRASH_KILLS");
  const int kills = env_kills ? std::atoi(env_kills) : 12;
  const std::string dir = testing::TempDir() + "/kovra_db_crash_" + std::to_string(getpid());
  std::filesystem::remove_all(dir);
  std::mt19937 rng(std::random_device{}());
  uint64_t done = 0;
  for (int kill_no = 0; kill_no < kills; ++kill_no) {
    const storage::crash::Killed run =
        storage::crash::ForkAndKill([&](int fd) { Child(dir, done, fd); }, 200000, rng);
    ASSERT_GE(run.reports, 0);
    ASSERT_TRUE(WIFSIGNALED(run.status)) << "child exited with " << WEXITSTATUS(run.status);
    uint64_t j = 0, acked = done;
    while (read(run.reports, &j, sizeof j) == sizeof j) acked = std::max(acked, j);
    close(run.reports);

    auto db = DB::Open(dir);
    ASSERT_TRUE(db.ok()) << "kill " << kill_no << ": " << db.error().Message();
    const auto got = Actual(**db);
    if (got == Expected(acked)) {
      done = acked;
    } else {
      ASSERT_EQ(got, Expected(acked + 1)) << "kill " << kill_no << " after step " << acked;
      done = acked + 1;
    }
    for (const auto& [name, fields] : got) {
      auto d = (*db)->DescribeSchema(name);
      ASSERT_TRUE(d.ok()) << name << ": " << d.error().Message();
    }
  }
  std::cout << kills << " kills, " << done << " scripts\n";
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kovra

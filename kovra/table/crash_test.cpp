#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "kovra/catalog/compile.h"
#include "kovra/catalog/errcode.h"
#include "kovra/kovql/parser.h"
#include "kovra/storage/fault_env.h"
#include "kovra/table/consistency.h"
#include "kovra/storage/kill_child.h"

namespace kovra::table {
namespace {

using storage::Store;

storage::StoreOptions Options(storage::Env* env = nullptr) {
  storage::StoreOptions o;
  o.CheckpointBytes = 64 * 1024;  // folds often, so kills land inside folds as well
  o.FileSystem = env;
  return o;
}

// The table of the workload; its meta page and index roots are those a fresh container gives.
catalog::Schema TheSchema() {
  auto st = kovql::Parse(
      "create_schema('t').fields({id: {type: int64, primary_key: true}, email: {type: string, "
      "nullable: true, index: {unique: true}}, age: {type: int32, nullable: true, index: true}, "
      "p: {type: int64}}).set_partition({p: {period: 4}})");
  auto s = catalog::CompileCreateSchema((*st)[0], catalog::New(catalog::Now())).value().schema;
  s.id = 1;
  s.meta_page = 1;
  uint64_t root = 1;
  for (auto& ix : s.indexes) {
    if (!ix.primary) ix.root = root++;
  }
  return s;
}

// Transaction j: a few random writes decided by j and the rows already there, and the number
// j itself in a page of its own, so a reopened container tells which transaction came last.
Status RunTx(Store& store, uint64_t j, const catalog::Schema& schema) {
  auto tx = store.Begin(true);
  if (!tx.ok()) return tx.error();
  if (j == 1) {
    catalog::Schema fresh = schema;
    if (auto st = Create(**tx, fresh); !st.ok()) return st;
    if (!(fresh == schema)) return Error("a fresh container gave other roots");
  }
  auto t = Table::Open(**tx, schema);
  std::mt19937 rng{uint32_t(j)};
  auto email = [&]() -> Value {
    if (rng() % 4 == 0) return Value();
    return std::string("e") + std::to_string(rng() % 150);
  };
  auto age = [&]() -> Value { return rng() % 5 == 0 ? Value() : Value(int64_t(rng() % 9) - 4); };
  for (int n = 1 + int(rng() % 8); n > 0; --n) {
    const int64_t id = rng() % 200;
    auto row = t.GetByPK(id);
    if (!row.ok()) return row.error();
    Error err;
    if (!*row) {
      auto r = t.Insert({id, email(), age(), int64_t(rng() % 16) - 8});
      if (!r.ok()) err = r.error();
    } else if (rng() % 3 == 0) {
      if (auto st = t.Delete((*row)->part, (*row)->key, (*row)->vals); !st.ok()) return st;
    } else {
      const int64_t to = rng() % 3 == 0 ? int64_t(rng() % 200) : id;
      auto r = t.Update((*row)->part, (*row)->key, (*row)->vals,
                        {to, email(), age(), int64_t(rng() % 16) - 8});
      if (!r.ok()) err = r.error();
    }
    if (err && errcode::Of(err) != errcode::kUniqueViolation) return err;
  }
  auto marker = (*tx)->File("marker.db", true);
  if (!marker.ok()) return marker.error();
  if (marker->PageCount() <= 1) {
    if (auto p = marker->Allocate(storage::PageType::kTableMeta); !p.ok()) return p.error();
  }
  Meta m;
  m.rows = j;
  if (auto st = WriteMeta(*marker, 1, m); !st.ok()) return st;
  return (*tx)->Commit();
}

Result<uint64_t> LastTx(Store& store) {
  auto tx = store.Begin(false);
  if (!tx.ok()) return tx.error();
  if (!(*tx)->Exists("marker.db")) return uint64_t(0);
  auto marker = (*tx)->File("marker.db", false);
  if (!marker.ok()) return marker.error();
  auto m = ReadMeta(*marker, 1);
  if (!m.ok()) return m.error();
  return m->rows;
}

std::vector<Row> Rows(Store& store, const catalog::Schema& schema) {
  std::vector<Row> out;
  auto tx = store.Begin(false).value();
  if (!tx->Exists("catalog.db")) return out;
  EXPECT_TRUE(Table::Open(*tx, schema).Scan([&](const Row& r) -> Result<bool> {
    out.push_back(r);
    return true;
  }).ok());
  return out;
}

[[noreturn]] void Child(const std::string& dir, int out) {
  const auto schema = TheSchema();
  auto s = Store::Open(dir, Options());
  if (!s.ok()) _exit(2);
  auto last = LastTx(**s);
  if (!last.ok()) _exit(3);
  for (uint64_t j = *last + 1;; ++j) {
    if (!RunTx(**s, j, schema).ok()) _exit(4);
    if (write(out, &j, sizeof j) != sizeof j) _exit(5);
  }
}

// A writer of table rows is killed at random moments; after each kill the container holds
// exactly the rows of the acknowledged transactions (or of one more, the one in flight), as
// a replay in memory shows, and every index agrees with the rows. KOVRA_CRASH_KILLS sets the
// number of kills.
TEST(TableCrash, KilledWriterKeepsRowsAndIndexesInStep) {
  const char* env_kills = std::getenv("KOVRA_CRASH_KILLS");
  const int kills = env_kills ? std::atoi(env_kills) : 15;
  const std::string dir = testing::TempDir() + "/kovra_table_crash_" + std::to_string(getpid());
  std::filesystem::remove_all(dir);
  const auto schema = TheSchema();
  storage::FaultEnv mem;
  auto replay = Store::Open("/r", Options(&mem)).value();
  uint64_t replayed = 0, acked = 0;
  std::mt19937 rng(std::random_device{}());
  for (int k = 0; k < kills; ++k) {
    const storage::crash::Killed run =
        storage::crash::ForkAndKill([&](int fd) { Child(dir, fd); }, 300000, rng);
    ASSERT_GE(run.reports, 0);
    ASSERT_TRUE(WIFSIGNALED(run.status)) << "child exited with " << WEXITSTATUS(run.status);
    uint64_t j = 0;
    while (read(run.reports, &j, sizeof j) == sizeof j) acked = std::max(acked, j);
    close(run.reports);

    auto s = Store::Open(dir, Options());
    ASSERT_TRUE(s.ok()) << "kill " << k << ": " << s.error().Message();
    const uint64_t last = LastTx(**s).value();
    ASSERT_GE(last, acked) << "kill " << k;
    ASSERT_LE(last, acked + 1) << "kill " << k;
    acked = last;
    for (; replayed < last; ++replayed) ASSERT_TRUE(RunTx(*replay, replayed + 1, schema).ok());
    ASSERT_TRUE(Rows(**s, schema) == Rows(*replay, schema)) << "kill " << k;
    if (last > 0) {
      auto tx = (*s)->Begin(false).value();
      auto st = CheckIndexConsistency(*tx, schema);
      ASSERT_TRUE(st.ok()) << "kill " << k << ": " << st.error().Message();
    }
  }
  std::cout << kills << " kills, " << acked << " transactions\n";
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kovra::table

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <random>

#include "kovra/kovra/db.h"
#include "kovra/kovra/db_testing.h"
#include "kovra/storage/kill_child.h"
#include "kovra/table/consistency.h"
#include "kovra/table/table.h"

namespace kovra {
namespace {
using test::kFastPasswords;

// What the acknowledged scripts should have left: per schema, its number of fields and its
// rows by id as stored values in field order.
struct Model {
  struct Schema {
    size_t fields = 0;
    std::map<int64_t, std::vector<table::Value>> rows;
  };
  std::map<std::string, Schema> schemas;
};

// Step k of the workload, one statement per script, in rounds of eight on schema s<round>:
// create it, insert, update a unique field, add an indexed field (built over existing rows),
// insert, update the indexed field, delete, then drop the previous round's schema or null a
// value. Applies the step to `m` and returns its script.
std::string Step(uint64_t k, Model& m) {
  const uint64_t r = (k - 1) / 8;
  const std::string s = "s" + std::to_string(r), from = "from('" + s + "')";
  auto row = [&](int64_t id, std::string e, table::Value v) {
    m.schemas[s].rows[id] = {id, std::move(e), std::move(v)};
  };
  auto& rows = m.schemas[s].rows;
  switch ((k - 1) % 8) {
    case 0:
      m.schemas[s].fields = 3;
      return "create_schema('" + s +
             "').fields({id: {type: int64, primary_key: true}, e: {type: string, index: "
             "{unique: true}}, v: {type: int64, nullable: true}}).commit()";
    case 1:
      for (int64_t id : {1, 2, 3}) row(id, "e" + std::to_string(id), id * 10);
      return from + ".insert_many([{id: 1, e: 'e1', v: 10}, {id: 2, e: 'e2', v: 20}, " +
             "{id: 3, e: 'e3', v: 30}])";
    case 2:
      rows[2][1] = "u2";
      rows[2][2] = int64_t{22};
      return from + ".where({id: 2}).update({e: 'u2', v: 22})";
    case 3:
      m.schemas[s].fields = 4;
      for (auto& [id, vals] : rows) vals.push_back(std::monostate());
      return "alter_schema('" + s +
             "').add_field({w: {type: int64, nullable: true, index: true}}).commit()";
    case 4:
      rows[4] = {int64_t{4}, "e4", int64_t{40}, int64_t{4}};
      return from + ".insert_one({id: 4, e: 'e4', v: 40, w: 4})";
    case 5:
      for (auto& [id, vals] : rows) {
        if (id >= 3) vals[3] = int64_t{9};
      }
      return from + ".where({id: {gte: 3}}).update({w: 9})";
    case 6:
      rows.erase(1);
      return from + ".where({id: 1}).delete()";
    default:
      if (r % 2 == 1) {
        const std::string prev = "s" + std::to_string(r - 1);
        m.schemas.erase(prev);
        return "drop_schema('" + prev + "').commit()";
      }
      rows[2][2] = std::monostate();
      return from + ".where({id: 2}).update({v: null})";
  }
}

Model After(uint64_t n) {
  Model m;
  for (uint64_t k = 1; k <= n; ++k) Step(k, m);
  return m;
}

// The state on disk in the model's terms: the catalog through the database handle, then
// every schema's rows and index trees straight from the recovered container.
testing::AssertionResult Read(const std::string& dir, Model& out) {
  std::vector<catalog::Schema> schemas;
  {
    auto db = DB::Open(dir);
    if (!db) return testing::AssertionFailure() << "open: " << db.error().Message();
    auto got = (*db)->Schemas();
    if (!got) return testing::AssertionFailure() << got.error().Message();
    schemas = std::move(*got);
  }
  auto store = storage::OpenStore(dir, {});
  if (!store) return testing::AssertionFailure() << store.error().Message();
  auto tx = (*store)->Begin(false);
  if (!tx) return testing::AssertionFailure() << tx.error().Message();
  for (const catalog::Schema& s : schemas) {
    Model::Schema& ms = out.schemas[s.name];
    ms.fields = s.fields.size();
    auto t = table::Table::Open(**tx, s);
    auto st = t.Scan([&](const table::Row& r) -> Outcome<bool> {
      ms.rows[std::get<int64_t>(r.vals.at(0))] = r.vals;
      return true;
    });
    if (st) st = table::CheckIndexConsistency(**tx, s);
    if (!st) return testing::AssertionFailure() << s.name << ": " << st.error().Message();
  }
  return testing::AssertionSuccess();
}

bool operator==(const Model& a, const Model& b) {
  if (a.schemas.size() != b.schemas.size()) return false;
  for (const auto& [name, s] : a.schemas) {
    auto it = b.schemas.find(name);
    if (it == b.schemas.end() || it->second.fields != s.fields || it->second.rows != s.rows) {
      return false;
    }
  }
  return true;
}

std::ostream& operator<<(std::ostream& os, const Model& m) {
  for (const auto& [name, s] : m.schemas) {
    os << name << "(" << s.fields << " fields):";
    for (const auto& [id, vals] : s.rows) {
      os << " " << id << "[";
      for (const auto& v : vals) {
        if (auto* i = std::get_if<int64_t>(&v))
          os << *i << ",";
        else if (auto* t = std::get_if<std::string>(&v))
          os << t->c_str() << ",";
        else
          os << "null,";
      }
      os << "]";
    }
    os << "\n";
  }
  return os;
}

[[noreturn]] void Child(const std::string& dir, uint64_t from, int fd) {
  auto db = DB::Open(dir);
  if (!db) _exit(2);
  Model model = After(from);
  for (uint64_t k = from + 1;; ++k) {
    if (auto out = (*db)->ExecAs({}, "root", Step(k, model)); out.error) {
      std::cerr << "step " << k << ": " << out.error.Message() << "\n";
      _exit(3);
    }
    if (write(fd, &k, sizeof k) != sizeof k) _exit(4);
  }
}

// A process running scripts (schema changes, inserts, updates, deletes) as a user is killed at
// random moments; after each kill the rows, the catalog and every index are those of the
// acknowledged scripts, or of one more (the one in flight). KOVRA_CRASH_KILLS sets the
// number of kills.
TEST(DBCrash, KilledScriptRunnerKeepsRowsIndexesAndCatalogInStep) {
  const char* env_kills = std::getenv("KOVRA_CRASH_KILLS");
  const int kills = env_kills ? std::atoi(env_kills) : 12;
  const std::string dir = testing::TempDir() + "/kovra_db_crash_" + std::to_string(getpid());
  std::filesystem::remove_all(dir);
  {
    auto db = DB::Open(dir);
    ASSERT_TRUE(db.ok()) << db.error().Message();
    (*db)->SetPasswordParams(kFastPasswords);
    ASSERT_TRUE((*db)->CreateRoot("rootpassword").ok());
  }
  std::mt19937 rng(std::random_device{}());
  uint64_t done = 0;
  for (int kill_no = 0; kill_no < kills; ++kill_no) {
    const storage::crash::Killed run =
        storage::crash::ForkAndKill([&](int fd) { Child(dir, done, fd); }, 300000, rng);
    ASSERT_GE(run.reports, 0);
    ASSERT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGKILL)
        << "child ended with status " << run.status;
    uint64_t j = 0, acked = done;
    while (read(run.reports, &j, sizeof j) == sizeof j) acked = std::max(acked, j);
    close(run.reports);

    Model got;
    ASSERT_TRUE(Read(dir, got)) << "kill " << kill_no;
    if (got == After(acked)) {
      done = acked;
    } else {
      ASSERT_EQ(got, After(acked + 1)) << "kill " << kill_no << " after step " << acked;
      done = acked + 1;
    }
  }
  std::cout << kills << " kills, " << done << " scripts\n";
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kovra

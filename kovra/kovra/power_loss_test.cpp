// Power-loss harnesses of the database handle: schema changes with new partition files and
// dropped schemas, key changes with the file keychain, and backups, each on an in-memory file
// system that loses, keeps, reorders or tears whatever was not synced when power fails.
#include "kovra/storage/power_loss.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kovra/keychain/keychain.h"
#include "kovra/keys/keys.h"
#include "kovra/kovra/db.h"
#include "kovra/kovra/kdf_testing.h"
#include "kovra/kovra/keys_source.h"
#include "kovra/table/consistency.h"
#include "kovra/table/table.h"

namespace kovra {
namespace {

using storage::FaultEnv;
namespace power = storage::power;

// What the acknowledged steps should have left: per schema, its rows by id (fields in order).
using Rows = std::map<int64_t, std::vector<table::Value>>;
using Model = std::map<std::string, Rows>;

// Step k, in rounds of seven on schema s<round>, partitioned by p in periods of 4: create it,
// insert rows over three partitions, update, add an indexed field, insert into a new negative
// partition, delete, then drop the previous round's schema (removing its files) or update.
// Applies the step to `m` and returns its script.
std::string Step(uint64_t k, Model& m) {
  const uint64_t r = (k - 1) / 7;
  const std::string s = "s" + std::to_string(r), from = "from('" + s + "')";
  Rows& rows = m[s];
  switch ((k - 1) % 7) {
    case 0:
      return "create_schema('" + s +
             "').fields({id: {type: int64, primary_key: true}, p: {type: int64}, e: {type: "
             "string, nullable: true, index: {unique: true}}}).set_partition({p: {period: "
             "4}}).commit()";
    case 1: {
      std::string list;
      for (int64_t id = 1; id <= 6; ++id) {
        rows[id] = {id, id * 2, "e" + std::to_string(id)};
        list += (list.empty() ? "" : ", ") + std::string("{id: ") + std::to_string(id) +
                ", p: " + std::to_string(id * 2) + ", e: 'e" + std::to_string(id) + "'}";
      }
      return from + ".insert_many([" + list + "])";
    }
    case 2:
      rows[2][2] = std::string("u2");
      return from + ".where({id: 2}).update({e: 'u2'})";
    case 3:
      for (auto& [id, vals] : rows) vals.emplace_back();
      return "alter_schema('" + s +
             "').add_field({w: {type: int64, nullable: true, index: true}}).commit()";
    case 4:
      rows[7] = {int64_t{7}, int64_t{-3}, "e7", int64_t{70}};
      return from + ".insert_one({id: 7, p: -3, e: 'e7', w: 70})";
    case 5:
      rows.erase(3);
      return from + ".where({id: 3}).delete()";
    default:
      if (r % 2 == 1) {
        m.erase("s" + std::to_string(r - 1));
        return "drop_schema('s" + std::to_string(r - 1) + "').commit()";
      }
      rows[1][2] = table::Value();
      return from + ".where({id: 1}).update({e: null})";
  }
}

Model After(uint64_t n) {
  Model m;
  for (uint64_t k = 1; k <= n; ++k) Step(k, m);
  return m;
}

Options On(FaultEnv& env) {
  Options o;
  o.FileSystem = &env;
  return o;
}

// The database as the model sees it: every schema's rows, read through its primary trees and
// checked against every index and the meta page's count.
testing::AssertionResult Read(FaultEnv& env, Model& out) {
  auto db = DB::Open("/c", On(env));
  if (!db) return testing::AssertionFailure() << "open: " << db.error().Message();
  auto schemas = (*db)->Schemas();
  if (!schemas) return testing::AssertionFailure() << schemas.error().Message();
  db->reset();
  storage::StoreOptions so;
  so.FileSystem = &env;
  auto store = storage::OpenStore("/c", so);
  if (!store) return testing::AssertionFailure() << store.error().Message();
  auto tx = (*store)->Begin(false);
  if (!tx) return testing::AssertionFailure() << tx.error().Message();
  for (const catalog::Schema& s : *schemas) {
    Rows& rows = out[s.name];
    auto st = table::Table::Open(**tx, s).Scan([&](const table::Row& r) -> Outcome<bool> {
      rows[std::get<int64_t>(r.vals.at(0))] = r.vals;
      return true;
    });
    if (st) st = table::CheckIndexConsistency(**tx, s);
    if (!st) return testing::AssertionFailure() << s.name << ": " << st.error().Message();
  }
  return testing::AssertionSuccess();
}

struct Ran {
  uint64_t acked = 0;  // steps acknowledged
  bool done = false;
  std::string error;  // what stopped it
};

// Runs steps from..n, folding the log into the data files every third step, and closes.
Ran Steps(FaultEnv& env, uint64_t from, uint64_t n) {
  Ran ran{from, false, ""};
  auto db = DB::Open("/c", On(env));
  if (!db) {
    ran.error = db.error().Message();
    return ran;
  }
  Model model = After(from);
  for (uint64_t k = from + 1; k <= n; ++k) {
    if (auto out = (*db)->Exec({}, Step(k, model)); out.error) {
      ran.error = out.error.Message();
      return ran;
    }
    ran.acked = k;
    if (k % 3 == 0) {
      if (auto st = (*db)->Checkpoint(); !st) {
        ran.error = st.error().Message();
        return ran;
      }
    }
  }
  auto st = (*db)->Close();
  ran.done = st.ok();
  if (!st) ran.error = st.error().Message();
  return ran;
}

std::string Show(const Model& m) {
  std::string out;
  for (const auto& [name, rows] : m) {
    out += name + ":";
    for (const auto& [id, vals] : rows) out += " " + std::to_string(id);
    out += "\n";
  }
  return out;
}

// Schema changes, partition files coming into being in new directories, dropped schemas whose
// files are removed: after power fails anywhere, the database opens without a damage error
// and holds the rows of the acknowledged steps, or of one more (the one in flight).
TEST(PowerLossDB, SchemaChangesAndPartitionFilesSurvive) {
  const power::Runs runs = power::Configure("schema", 600);
  constexpr uint64_t kSteps = 16;
  int64_t changes = 0, created = 0;
  {
    FaultEnv env;
    ASSERT_TRUE(DB::Open("/c", On(env)).ok());
    created = env.Changes();
  }
  {
    FaultEnv env;
    ASSERT_TRUE(Steps(env, 0, kSteps).done);
    changes = env.Changes();
  }
  for (int i = 0; i < runs.count; ++i) {
    const power::Plan plan = power::PlanOf(runs.seed + uint64_t(i), changes, {{0, created}});
    FaultEnv env;
    env.DieAfter(plan.die_after);
    const Ran ran = Steps(env, 0, kSteps);
    env.Crash(plan.loss, plan.crash_seed);
    Model got;
    ASSERT_TRUE(Read(env, got)) << plan.Where();
    uint64_t now = ran.acked;
    if (got != After(ran.acked)) {
      ASSERT_TRUE(got == After(ran.acked + 1))
          << plan.Where() << " after step " << ran.acked << "\ngot:\n"
          << Show(got) << "want:\n"
          << Show(After(ran.acked));
      now = ran.acked + 1;
    }
    // Power fails again in the work that follows the recovery.
    const power::Plan twice = power::PlanOf(plan.crash_seed, changes / 4);
    env.DieAfter(twice.die_after);
    const Ran second = Steps(env, now, now + 3);
    env.Crash(twice.loss, twice.crash_seed);
    Model after;
    ASSERT_TRUE(Read(env, after)) << plan.Where() << ", then power fails again";
    now = second.acked;
    if (after != After(now)) {
      ASSERT_TRUE(after == After(now + 1)) << plan.Where() << ", then power fails again";
      ++now;
    }
    // It keeps working from there.
    const Ran more = Steps(env, now, now + 2);
    ASSERT_TRUE(more.done) << plan.Where() << ": " << more.error;
    Model again;
    ASSERT_TRUE(Read(env, again)) << plan.Where();
    ASSERT_TRUE(again == After(now + 2)) << plan.Where();
  }
}

// Threads insert rows at once, each row its own commit, so that commits share flushes. What each
// thread tried and what it was told, by row: thread t inserts ids 100*t+1, 100*t+2, ...
struct Inserts {
  std::vector<int64_t> tried, acked;  // per thread, how many
};

Inserts InsertConcurrently(FaultEnv& env, int threads, int rows) {
  Inserts out;
  out.tried.assign(threads, 0);
  out.acked.assign(threads, 0);
  auto db = DB::Open("/c", On(env));
  if (!db) return out;
  {
    std::vector<std::jthread> run;
    for (int t = 0; t < threads; ++t) {
      run.emplace_back([&, t] {
        for (int i = 1; i <= rows; ++i) {
          out.tried[t] = i;
          const std::string id = std::to_string(100 * t + i);
          if ((*db)->Exec({}, "from('c').insert_one({id: " + id + "})").error) return;
          out.acked[t] = i;
        }
      });
    }
  }
  (void)(*db)->Close();
  return out;
}

// Power fails anywhere while several threads insert, each row a commit of its own on a slow
// disk (so commits meet at flushes): every acknowledged row is there after the crash, and each
// thread's rows are a prefix of what it tried (a row it was never told about may be there).
TEST(PowerLossDB, ConcurrentInsertsKeepEveryAcknowledgedRow) {
  const power::Runs runs = power::Configure("concurrent inserts", 120);
  constexpr int kThreads = 4, kRows = 6;
  auto make = [](FaultEnv& env) {
    auto db = DB::Open("/c", On(env));
    return db &&
           !(*db)
                ->Exec({},
                       "create_schema('c').fields({id: {type: int64, primary_key: "
                       "true}}).commit()")
                .error &&
           (*db)->Close();
  };
  int64_t changes = 0, made = 0;
  {
    FaultEnv env;
    ASSERT_TRUE(make(env));
    made = env.Changes();
    env.SlowSyncs(std::chrono::microseconds(200));
    const Inserts clean = InsertConcurrently(env, kThreads, kRows);
    for (int64_t a : clean.acked) ASSERT_EQ(a, kRows);
    changes = env.Changes() - made;
  }
  for (int i = 0; i < runs.count; ++i) {
    const power::Plan plan = power::PlanOf(runs.seed + uint64_t(i), changes);
    FaultEnv env;
    ASSERT_TRUE(make(env));
    env.SlowSyncs(std::chrono::microseconds(200));
    env.DieAfter(plan.die_after);
    const Inserts ran = InsertConcurrently(env, kThreads, kRows);
    env.Crash(plan.loss, plan.crash_seed);
    env.SlowSyncs(std::chrono::microseconds(0));
    auto db = DB::Open("/c", On(env));
    ASSERT_TRUE(db.ok()) << plan.Where() << ": " << db.error().Message();
    auto rows = (*db)->Exec({}, "from('c')");
    ASSERT_FALSE(rows.error) << plan.Where() << ": " << rows.error.Message();
    std::vector<std::set<int64_t>> found(kThreads);
    for (const auto& row : rows.results.at(0).Rows) {
      const int64_t id = std::stoll(row.at(0));
      found.at(size_t(id / 100)).insert(id % 100);
    }
    for (int t = 0; t < kThreads; ++t) {
      const int64_t n = int64_t(found[t].size());
      EXPECT_GE(n, ran.acked[t]) << plan.Where() << ": thread " << t << " lost a row";
      EXPECT_LE(n, ran.tried[t]) << plan.Where();
      EXPECT_TRUE(n == 0 || *found[t].rbegin() == n) << plan.Where() << ": not a prefix";
    }
    if (::testing::Test::HasFailure()) return;
  }
}

constexpr const char* kKeychainRoot = "/home/u/.local/share/kovra/keychain";
constexpr const char* kPass1 = "the first passphrase";
constexpr const char* kPass2 = "the second passphrase";

// The key sources in force after each step of the key harness: the container is made with a
// keychain key (step 1), gets a row (2), and its key moves to a passphrase, to a new keychain
// entry, to another passphrase and back to the keychain (3-6).
const char* PassphraseAfter(int step) {
  switch (step) {
    case 3:
      return kPass1;
    case 5:
      return kPass2;
    default:
      return nullptr;  // the keychain
  }
}

Options KeyOptions(FaultEnv& env, Keychain* kc, int step) {
  Options o = On(env);
  if (const char* p = PassphraseAfter(step)) {
    o.Passphrase = p;
  } else {
    o.Keys = kc;
  }
  return o;
}

using Names = std::set<std::string>;

// The keychain's entries as they are now.
Names Entries(FaultEnv& env) {
  Names out;
  if (auto list = env.List(std::string(kKeychainRoot) + "/kovra"); list.ok()) {
    for (const auto& e : *list) {
      if (e.name[0] != '.') out.insert(e.name);
    }
  }
  return out;
}

// The file keychain, remembering every entry whose removal it acknowledged (a key change
// ignores the outcome of removing the old entry, so only the keychain knows).
class Recording final : public Keychain {
 public:
  explicit Recording(FaultEnv& env) : files_(kKeychainRoot, &env) {}
  Outcome<std::string> Get(std::string_view account) override { return files_.Get(account); }
  Status Set(std::string_view account, std::string_view secret) override {
    return files_.Set(account, secret);
  }
  Status Delete(std::string_view account) override {
    Status st = files_.Delete(account);
    if (st) removed.insert(std::string(account));
    return st;
  }
  Names removed;

 private:
  keychain::FileStore files_;
};

// Runs the key steps from 1 on and returns how many were acknowledged; `hot` receives the
// changes that the creation and each key change span.
int KeySteps(FaultEnv& env, Keychain* kc, std::vector<power::Range>* hot = nullptr) {
  Options make = On(env);
  make.Keys = kc;
  make.Encrypt = Encryption::kKeychain;
  if (!DB::Open("/c", make).ok()) return 0;
  if (hot) hot->push_back({0, env.Changes()});
  auto db = DB::Open("/c", KeyOptions(env, kc, 1));
  if (!db) return 1;
  if ((*db)
          ->Exec({}, "create_schema('k').fields({id: {type: int64, primary_key: true}}).commit()")
          .error ||
      (*db)->Exec({}, "from('k').insert_one({id: 42})").error || !(*db)->Close()) {
    return 1;
  }
  for (int step = 3; step <= 6; ++step) {
    auto open = DB::Open("/c", KeyOptions(env, kc, step - 1));
    if (!open) return step - 1;
    (*open)->SetKeyKDF(CheapKDF());
    Options change = KeyOptions(env, kc, step);
    change.Encrypt = PassphraseAfter(step) ? Encryption::kPassphrase : Encryption::kKeychain;
    change.Keys = kc;  // so that the old keychain entry is removed
    const int64_t before = env.Changes();
    if (!(*open)->ChangeKey(change)) return step - 1;
    if (hot) hot->push_back({before, env.Changes()});
    if (!(*open)->Close()) return step;
  }
  return 6;
}

// Key changes between passphrases and entries of the file keychain, whose files live on the
// same failing file system: after power fails anywhere, the container opens with the key of
// the last acknowledged step or of the one in flight and keeps its row, and no entry that an
// acknowledged step removed comes back.
TEST(PowerLossDB, KeyChangesAndKeychainFilesSurvive) {
  const power::Runs runs = power::Configure("keys", 200);
  int64_t changes = 0;
  std::vector<power::Range> hot;
  {
    FaultEnv env;
    Recording kc(env);
    ASSERT_EQ(KeySteps(env, &kc, &hot), 6);
    changes = env.Changes();
  }
  for (int i = 0; i < runs.count; ++i) {
    const power::Plan plan = power::PlanOf(runs.seed + uint64_t(i), changes, hot);
    FaultEnv env;
    Recording kc(env);
    env.DieAfter(plan.die_after);
    const int acked = KeySteps(env, &kc);
    env.Crash(plan.loss, plan.crash_seed);
    for (const std::string& n : Entries(env)) {
      EXPECT_EQ(kc.removed.count(n), 0u) << plan.Where() << ": entry " << n << " is back";
    }
    if (acked == 0) continue;  // nothing else was promised
    bool opened = false;
    for (int step : {acked, acked + 1}) {
      if (step > 6) break;
      auto db = DB::Open("/c", KeyOptions(env, &kc, step));
      if (!db) continue;
      opened = true;
      if (acked >= 2) {
        auto schemas = (*db)->Schemas();
        ASSERT_TRUE(schemas.ok() && schemas->size() == 1) << plan.Where();
      }
      break;
    }
    ASSERT_TRUE(opened) << plan.Where() << ": no key opens the container after step " << acked;
  }
}

// Power fails at every changing call of the first open of a new container, plain or with a
// new keychain key, and each way of losing what was not synced: the next open with the same
// options gives a working container (made anew, or the one the first open left), never an
// error.
TEST(PowerLossDB, AFirstOpenCutAnywhereOpensAgain) {
  for (bool encrypted : {false, true}) {
    auto options = [&](FaultEnv& env, Keychain* kc) {
      Options o = On(env);
      if (encrypted) {
        o.Encrypt = Encryption::kKeychain;
        o.Keys = kc;
      }
      return o;
    };
    int64_t changes = 0;
    {
      FaultEnv env;
      Recording kc(env);
      ASSERT_TRUE(DB::Open("/c", options(env, &kc)).ok());
      changes = env.Changes();
    }
    for (int64_t n = 0; n <= changes; ++n) {
      for (auto loss : {FaultEnv::Loss::kRandom, FaultEnv::Loss::kPrefix,
                        FaultEnv::Loss::kDropAll, FaultEnv::Loss::kKeepAll}) {
        const std::string where = std::string(encrypted ? "keychain" : "plain") +
                                  ", power fails at change " + std::to_string(n) + ", loss " +
                                  std::to_string(int(loss));
        FaultEnv env;
        Recording kc(env);
        env.DieAfter(n);
        std::string made;  // the id of the container an acknowledged open made
        if (auto first = DB::Open("/c", options(env, &kc)); first.ok()) {
          made = (*first)->GetStats()->DatabaseID;
        }
        env.Crash(loss, uint64_t(n));
        {
          auto db = DB::Open("/c", options(env, &kc));
          std::string left;
          if (auto list = env.List("/c"); list.ok()) {
            for (const auto& e : *list) left += " " + e.name;
          }
          ASSERT_TRUE(db.ok()) << where << ": " << db.error().Message() << "; /c holds:" << left;
          if (!made.empty()) {
            EXPECT_EQ((*db)->GetStats()->DatabaseID, made) << where << ": the container made is gone";
          }
          ASSERT_FALSE(
              (*db)
                  ->Exec({}, "create_schema('k').fields({id: {type: int64, primary_key: true}})"
                             ".commit()")
                  .error)
              << where;
          ASSERT_FALSE((*db)->Exec({}, "from('k').insert_one({id: 1})").error) << where;
          ASSERT_TRUE((*db)->Close().ok()) << where;
        }
        auto again = DB::Open("/c", options(env, &kc));
        ASSERT_TRUE(again.ok()) << where << ": " << again.error().Message();
        auto out = (*again)->Exec({}, "from('k')");
        ASSERT_FALSE(out.error) << where;
        EXPECT_EQ(out.results.at(0).Rows.size(), 1u) << where;
      }
    }
  }
}

}  // namespace
}  // namespace kovra

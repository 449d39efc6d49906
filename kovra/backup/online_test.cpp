// Backups taken while writers commit: the copy does not hold the writers, and a restore gives
// exactly a prefix of the commits (every commit acknowledged before the backup began, none in
// part), on a real file system and under power loss.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <thread>

#include "kovra/backup/restore.h"
#include "kovra/kovra/db.h"
#include "kovra/kovra/kdf_testing.h"
#include "kovra/storage/fault_env.h"
#include "kovra/storage/power_loss.h"

namespace kovra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kPass = "online backup passphrase";
constexpr int kWriters = 2;
constexpr int kRowsPerCommit = 3;

constexpr const char* kSchema =
    "create_schema('t').fields({id: {type: int64, primary_key: true}, w: {type: int64}, "
    "k: {type: int64}, pad: {type: text}}).commit()";

// Writers commit numbered batches of rows until stopped; acked[w] is the number of writer w's
// commits acknowledged so far.
class Writers {
 public:
  explicit Writers(DB& db) {
    for (int w = 0; w < kWriters; ++w) {
      threads_.emplace_back([this, &db, w](std::stop_token stop) {
        for (int64_t k = 0; !stop.stop_requested(); ++k) {
          std::string rows;
          for (int j = 0; j < kRowsPerCommit; ++j) {
            const int64_t id = int64_t(w) * 1000000000 + k * kRowsPerCommit + j;
            rows += (j ? ", " : "") + std::string("{id: ") + std::to_string(id) +
                    ", w: " + std::to_string(w) + ", k: " + std::to_string(k) +
                    ", pad: '" + std::string(200, 'x') + "'}";
          }
          if (db.Exec(Context{}, "from('t').insert_many([" + rows + "])").error) return;
          acked[w].store(k + 1);
        }
      });
    }
  }
  void Stop() { threads_.clear(); }
  std::array<int64_t, kWriters> Acked() const {
    std::array<int64_t, kWriters> a{};
    for (int w = 0; w < kWriters; ++w) a[w] = acked[w].load();
    return a;
  }
  std::array<std::atomic<int64_t>, kWriters> acked{};

 private:
  std::vector<std::jthread> threads_;
};

// The restored rows as writer -> commit -> rows; checks that each writer's commits are
// 0..n-1 with every row of each, n at least `at_least[w]` and at most `at_most[w]`. Empty when
// they are; else why not.
std::string CheckPrefix(DB& db, const std::array<int64_t, kWriters>& at_least,
                        const std::array<int64_t, kWriters>* at_most = nullptr) {
  auto run = db.Exec(Context{}, "from('t').fields('w', 'k').get()");
  if (run.error) return run.error.Message();
  std::map<int64_t, std::map<int64_t, int>> seen;
  for (const auto& row : run.results.at(0).Rows) ++seen[std::stoll(row[0])][std::stoll(row[1])];
  for (int w = 0; w < kWriters; ++w) {
    const auto& commits = seen[w];
    int64_t next = 0;
    for (const auto& [k, n] : commits) {
      if (k != next) return "writer " + std::to_string(w) + " lacks commit " + std::to_string(next);
      if (n != kRowsPerCommit) {
        return "commit " + std::to_string(k) + " of writer " + std::to_string(w) + " has " +
               std::to_string(n) + " of its rows";
      }
      ++next;
    }
    if (at_most != nullptr && next > (*at_most)[w]) {
      return "writer " + std::to_string(w) + " has " + std::to_string(next) +
             " commits, some made after the backup began";
    }
    if (next < at_least[w]) {
      return "writer " + std::to_string(w) + " has " + std::to_string(next) + " commits, " +
             std::to_string(at_least[w]) + " were acknowledged before the backup";
    }
  }
  return "";
}

TEST(OnlineBackup, WritersGoOnAndTheRestoreIsACommittedPrefix) {
  char tmpl[] = "/tmp/kovra-online-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  auto db = DB::Open(dir + "/src");
  ASSERT_TRUE(db.ok()) << db.error().Message();
  (*db)->SetKeyKDF(CheapKDF());
  ASSERT_FALSE((*db)->Exec(Context{}, kSchema).error);
  Writers writers(**db);
  while (writers.Acked()[0] < 50 || writers.Acked()[1] < 50) std::this_thread::sleep_for(1ms);

  const auto before = writers.Acked();
  std::array<int64_t, kWriters> at_most{};
  bool went_on = false;
  std::jthread checkpoint;
  std::string bytes;
  bool first = true;
  Status st = (*db)->Backup(
      [&](std::span<const uint8_t> b) -> Status {
        if (std::exchange(first, false)) {
          // The snapshot is taken and the copy has begun: writers must commit meanwhile. A
          // commit staged before the snapshot may be acknowledged just after it.
          const auto from = writers.Acked();
          for (int w = 0; w < kWriters; ++w) at_most[w] = from[w] + 1;
          const auto until = std::chrono::steady_clock::now() + 20s;
          while (std::chrono::steady_clock::now() < until && !went_on) {
            const auto now = writers.Acked();
            went_on = now[0] >= from[0] + 20 && now[1] >= from[1] + 20;
            std::this_thread::sleep_for(1ms);
          }
          // A checkpoint asked for now must not fold those commits into the files being copied.
          checkpoint = std::jthread([&] { (void)(*db)->Checkpoint(); });
          std::this_thread::sleep_for(300ms);
        }
        bytes.append(reinterpret_cast<const char*>(b.data()), b.size());
        return {};
      },
      kPass);
  writers.Stop();
  checkpoint = {};
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_TRUE(went_on) << "no commit went through while the backup copied";
  std::ofstream(dir + "/b.kvz", std::ios::binary) << bytes;

  auto c = backup::RestoreFile(storage::PosixEnv(), dir + "/b.kvz", dir + "/restored", kPass);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_FALSE(fs::exists(dir + "/restored.restoring"));
  Options existing;
  existing.Mode = storage::kOpenExisting;
  auto back = DB::Open(dir + "/restored", existing);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(CheckPrefix(**back, before, &at_most), "");
  ASSERT_TRUE((*back)->Close().ok());
  ASSERT_TRUE((*db)->Close().ok());
  fs::remove_all(dir);
}

// Power fails anywhere while writers commit and a backup is written to a file: an
// acknowledged backup is there after the crash and restores to a committed prefix that holds
// every commit acknowledged before the backup began.
TEST(OnlineBackupPowerLoss, AnAcknowledgedBackupRestoresToACommittedPrefix) {
  const storage::power::Runs runs = storage::power::Configure("online-backup", 30);
  auto attempt = [](storage::FaultEnv& env, int64_t die_after, std::array<int64_t, kWriters>& before) {
    Options o;
    o.FileSystem = &env;
    auto db = DB::Open("/c", o);
    if (!db) return false;
    (*db)->SetKeyKDF(CheapKDF());
    if ((*db)->Exec(Context{}, kSchema).error) return false;
    if (!env.MakeDir("/b", 0700).ok() || !env.SyncDir("/").ok()) return false;
    Writers writers(**db);
    while (writers.Acked()[0] < 10 || writers.Acked()[1] < 10) std::this_thread::sleep_for(1ms);
    env.DieAfter(die_after);
    before = writers.Acked();
    const bool ok = (*db)->BackupFile("/b/x.kvz", kPass).ok();
    writers.Stop();
    return ok;
  };
  int64_t changes = 0;
  {
    storage::FaultEnv env;
    std::array<int64_t, kWriters> before{};
    ASSERT_TRUE(attempt(env, int64_t(1) << 40, before));
    changes = env.Changes();
  }
  int restored = 0;
  for (int i = 0; i < runs.count; ++i) {
    const storage::power::Plan plan = storage::power::PlanOf(runs.seed + uint64_t(i), changes);
    storage::FaultEnv env;
    std::array<int64_t, kWriters> before{};
    const bool acked = attempt(env, plan.die_after, before);
    env.Crash(plan.loss, plan.crash_seed);
    if (!acked) continue;
    auto c = backup::RestoreFile(env, "/b/x.kvz", "/r", kPass);
    ASSERT_TRUE(c.ok()) << plan.Where() << ": " << c.error().Message();
    // An acknowledged restore is durable: power fails again at once, losing what was not
    // flushed, and the restored container is still there and whole.
    env.Crash(storage::FaultEnv::Loss::kDropAll);
    Options o;
    o.FileSystem = &env;
    o.Mode = storage::kOpenExisting;
    auto back = DB::Open("/r", o);
    ASSERT_TRUE(back.ok()) << plan.Where() << ": " << back.error().Message();
    EXPECT_EQ(CheckPrefix(**back, before), "") << plan.Where();
    ++restored;
  }
  std::cout << restored << " acknowledged backups restored after the crash\n";
}

}  // namespace
}  // namespace kovra

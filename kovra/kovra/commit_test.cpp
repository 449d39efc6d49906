// Commits beside readers: a write flushes its log frames while readers go on with the last
// published state, publishes only after the flush succeeded, and a failed flush publishes
// nothing. Writers stage their commits while an earlier one flushes, and one flush covers
// them all. A held flush of the in-memory file system stands for a slow disk.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kovra/kovra/db.h"
#include "kovra/kovra/db_testing.h"
#include "kovra/storage/fault_env.h"

namespace kovra {
namespace {
using test::Msg;

using storage::FaultEnv;

constexpr const char* kDir = "/db";

// The rows of a read as "id:v" texts, or the error's text.
std::string Read(DB& db, const std::string& script) {
  auto out = db.Exec({}, script);
  if (out.error) return "error: " + out.error.Message();
  std::string s;
  for (const auto& row : out.results.at(0).Rows) {
    s += (s.empty() ? "" : " ") + row.at(0) + ":" + row.at(1);
  }
  return s;
}

class Commit : public ::testing::Test {
 protected:
  void SetUp() override { SetUpFresh(); }
  // A new database on a new file system, with two rows.
  void SetUpFresh() {
    db_.reset();
    env_.ReleaseSyncs();
    env_.ClearFaults();
    dir_ = "/db" + std::to_string(++fresh_);
    opt_.FileSystem = &env_;
    Reopen();
    Run("create_schema('t').fields({id: {type: int64, primary_key: true}, v: {type: int64}})"
        ".commit()");
    Run("from('t').insert_many([{id: 1, v: 1}, {id: 2, v: 1}])");
  }
  void TearDown() override { env_.ReleaseSyncs(); }

  void Reopen() {
    db_.reset();
    auto db = DB::Open(dir_, opt_);
    ASSERT_TRUE(db.ok()) << Msg(db.error());
    db_ = std::move(*db);
  }
  void Run(const std::string& script) {
    auto out = db_->Exec({}, script);
    ASSERT_FALSE(out.error) << script << ": " << Msg(out.error);
  }
  std::string Rows() { return Read(*db_, "from('t').order({id: 'asc'})"); }

  // Runs `f` on another thread and gives its answer, or nothing when it is still blocked after
  // a while: a reader that waits for a held flush answers only once the flush is let go, which
  // happens here so that the test fails instead of hanging.
  template <class F>
  auto Answered(F f) -> std::optional<decltype(f())> {
    auto fut = std::async(std::launch::async, f);
    if (fut.wait_for(std::chrono::seconds(20)) == std::future_status::ready) return fut.get();
    env_.ReleaseSyncs();
    return std::nullopt;
  }

  // Waits until `n` commits are staged and wait for a flush; false when they did not come.
  bool Queued(size_t n) {
    for (int i = 0; i < 2000; ++i) {
      if (DBTestAccess::Store(*db_).Queued() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  FaultEnv env_;
  Options opt_;
  std::string dir_ = kDir;
  int fresh_ = 0;
  std::unique_ptr<DB> db_;
};

// Writers that come while a commit flushes stage theirs beside it; none of them is answered
// nor seen by a reader before a flush covers it, and one more flush covers them all. A failed
// flush fails every commit it covered and every one staged after it, publishes none of them
// (before or after a reopen) and refuses later writes; a commit that an earlier good flush
// covered stays.
TEST_F(Commit, WritersShareAFlushAndAFailedOneFailsAllItCovered) {
  struct Case {
    const char* name;
    int fail_at;  // the wal.log flush that fails, counted from the held one; -1 for none
  };
  for (const Case c :
       {Case{"all good", -1}, Case{"the held flush fails", 0}, Case{"the shared flush fails", 1}}) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(SetUpFresh());
    constexpr int kWriters = 12;
    env_.HoldSyncs("wal.log");
    if (c.fail_at >= 0) env_.FailAfter(FaultEnv::Op::kSync, c.fail_at, EIO, "wal.log");
    const uint64_t syncs = env_.Count(FaultEnv::Op::kSync, "wal.log");
    std::vector<std::future<RunOutcome>> writers;
    struct Release {  // before the writers' futures wait, should an assertion return early
      FaultEnv& env;
      ~Release() { env.ReleaseSyncs(); }
    } release{env_};
    writers.push_back(std::async(std::launch::async, [&] {
      return db_->Exec({}, "from('t').insert_one({id: 100, v: 100})");
    }));
    ASSERT_TRUE(env_.WaitSyncHeld());
    for (int id = 101; id < 100 + kWriters; ++id) {
      writers.push_back(std::async(std::launch::async, [&, id] {
        return db_->Exec({}, "from('t').insert_one({id: " + std::to_string(id) + ", v: 1})");
      }));
    }
    ASSERT_TRUE(Queued(kWriters - 1)) << "writers did not stage beside the held flush";
    EXPECT_EQ(Answered([&] { return Rows(); }).value_or("blocked"), "1:1 2:1");
    for (auto& w : writers) {
      EXPECT_EQ(w.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
          << "a write was answered before its flush";
    }
    env_.ReleaseSyncs();
    std::vector<bool> ok;
    for (auto& w : writers) ok.push_back(!w.get().error);
    env_.ClearFaults();
    std::string want = "1:1 2:1";
    if (c.fail_at != 0) want += " 100:100";
    for (int id = 101; c.fail_at < 0 && id < 100 + kWriters; ++id) {
      want += " " + std::to_string(id) + ":1";
    }
    for (int i = 0; i < kWriters; ++i) {
      EXPECT_EQ(ok[i], i == 0 ? c.fail_at != 0 : c.fail_at < 0) << "writer " << i;
    }
    EXPECT_EQ(Rows(), want);
    if (c.fail_at < 0) {
      EXPECT_EQ(env_.Count(FaultEnv::Op::kSync, "wal.log"), syncs + 2)
          << "the staged commits did not share one flush";
    } else {
      auto later = db_->Exec({}, "from('t').insert_one({id: 5, v: 5})");
      EXPECT_NE(Msg(later.error).find("reopen the database"), std::string::npos)
          << Msg(later.error);
    }
    ASSERT_NO_FATAL_FAILURE(Reopen());
    EXPECT_EQ(Rows(), want);
  }
}

// Many threads each commit rows one by one: every commit is acknowledged, readers meanwhile
// see each thread's rows as a prefix of what it wrote, and every row is there after a reopen.
TEST_F(Commit, ManyConcurrentWritersAllCommit) {
  constexpr int kThreads = 16, kRows = 25;
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::jthread reader([&] {
    while (!stop) {
      auto out = db_->Exec({}, "from('t').order({id: 'asc'})");
      if (out.error) {
        ++bad;
        return;
      }
      // Thread t writes ids 1000*(t+1)+1.. in order, each acknowledged before the next.
      std::map<int64_t, int64_t> last;
      for (const auto& row : out.results.at(0).Rows) {
        const int64_t id = std::stoll(row.at(0));
        if (id < 1000) continue;
        bad += id % 1000 != last[id / 1000] + 1;
        last[id / 1000] = id % 1000;
      }
    }
  });
  std::vector<std::jthread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 1; i <= kRows; ++i) {
        const int64_t id = 1000 * (t + 1) + i;
        auto out = db_->Exec({}, "from('t').insert_one({id: " + std::to_string(id) +
                                     ", v: " + std::to_string(t) + "})");
        bad += bool(out.error);
      }
    });
  }
  writers.clear();
  stop = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  ASSERT_NO_FATAL_FAILURE(Reopen());
  auto out = db_->Exec({}, "from('t')");
  ASSERT_FALSE(out.error) << Msg(out.error);
  EXPECT_EQ(out.results.at(0).Rows.size(), size_t(2 + kThreads * kRows));
}

// While a write's flush is held, every kind of reader answers at once with the state before
// the write; the write's answer comes only after the flush, and then readers see it.
TEST_F(Commit, ReadersSeeTheLastPublishedStateWhileAWriteFlushes) {
  struct Case {
    std::string write;
    std::string before;  // what a reader sees while the flush is held
    std::string after;
  };
  const Case cases[] = {
      {"from('t').where({id: 1}).update({v: 2})", "1:1 2:1", "1:2 2:1"},
      {"from('t').insert_one({id: 3, v: 3})", "1:2 2:1", "1:2 2:1 3:3"},
      {"from('t').where({id: 2}).delete()", "1:2 2:1 3:3", "1:2 3:3"},
      {"create_schema('u').fields({id: {type: int64, primary_key: true}, v: {type: int64}})"
       ".commit()",
       "1:2 3:3", "1:2 3:3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.write);
    // A reopened handle has kept no pages of its own: the reader below asks the store, and
    // the reopen shows that the last write was durable.
    ASSERT_NO_FATAL_FAILURE(Reopen());
    env_.HoldSyncs("wal.log");
    auto writer = std::async(std::launch::async, [&] { return db_->Exec({}, c.write); });
    ASSERT_TRUE(env_.WaitSyncHeld());
    auto seen = Answered([&] { return Rows(); });
    ASSERT_TRUE(seen.has_value()) << "a reader waited for the writer's flush";
    EXPECT_EQ(*seen, c.before);
    auto schemas = Answered([&] { return db_->Schemas()->size(); });
    ASSERT_TRUE(schemas.has_value());
    EXPECT_EQ(*schemas, 1u);
    EXPECT_EQ(Answered([&] { return Read(*db_, "from('u')"); }).value_or("blocked"),
              "error: line 1, col 6: schema 'u' does not exist");
    EXPECT_EQ(writer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
        << "the write was acknowledged before its flush";
    env_.ReleaseSyncs();
    auto out = writer.get();
    ASSERT_FALSE(out.error) << Msg(out.error);
    EXPECT_EQ(Rows(), c.after);
  }
  EXPECT_EQ(Read(*db_, "from('u')"), "");
}

// A flush that fails publishes nothing: readers keep the old state, before and after the
// failure, and later writes are refused until the database is opened again.
TEST_F(Commit, AFailedFlushPublishesNothingAndRefusesLaterWrites) {
  env_.HoldSyncs("wal.log");
  env_.FailAfter(FaultEnv::Op::kSync, 0, EIO, "wal.log");
  auto writer =
      std::async(std::launch::async, [&] { return db_->Exec({}, "from('t').all().update({v: 9})"); });
  ASSERT_TRUE(env_.WaitSyncHeld());
  EXPECT_EQ(Answered([&] { return Rows(); }).value_or("blocked"), "1:1 2:1");
  env_.ReleaseSyncs();
  auto out = writer.get();
  ASSERT_TRUE(out.error);
  env_.ClearFaults();
  EXPECT_EQ(Rows(), "1:1 2:1");
  EXPECT_EQ(Read(*db_, "from('t').where({v: 9})"), "");

  auto later = db_->Exec({}, "from('t').insert_one({id: 5, v: 5})");
  ASSERT_TRUE(later.error);
  EXPECT_NE(Msg(later.error).find("writes refused after a failed write; reopen the database"),
            std::string::npos)
      << Msg(later.error);
  EXPECT_FALSE(db_->CreateUser("ann", "password1").ok());
  EXPECT_EQ(Rows(), "1:1 2:1");

  ASSERT_NO_FATAL_FAILURE(Reopen());
  EXPECT_EQ(Rows(), "1:1 2:1");
  Run("from('t').insert_one({id: 5, v: 5})");
  EXPECT_EQ(Rows(), "1:1 2:1 5:5");
}

// Close during a held flush waits for the commit, which is acknowledged and durable.
TEST_F(Commit, CloseWaitsForTheCommitInFlight) {
  env_.HoldSyncs("wal.log");
  auto writer = std::async(std::launch::async,
                           [&] { return db_->Exec({}, "from('t').where({id: 2}).update({v: 7})"); });
  ASSERT_TRUE(env_.WaitSyncHeld());
  std::atomic<bool> closed{false};
  auto closer = std::async(std::launch::async, [&] {
    Status st = db_->Close();
    closed = true;
    return st;
  });
  // Not proof that Close waits (it might merely be slow), but a Close that returned here did not.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(closed.load()) << "Close returned while a commit was flushing";
  env_.ReleaseSyncs();
  auto out = writer.get();
  EXPECT_FALSE(out.error) << Msg(out.error);
  EXPECT_TRUE(closer.get().ok());
  EXPECT_EQ(Read(*db_, "from('t')"), "error: " + ErrClosed.Message());
  ASSERT_NO_FATAL_FAILURE(Reopen());
  EXPECT_EQ(Rows(), "1:1 2:7");
}

// Readers beside a stream of writes that each change every row at once (on several pages) see
// every row with the same value, and never an older value than they saw before.
TEST_F(Commit, ReadersNeverSeeHalfAWrite) {
  std::string many;
  for (int id = 3; id <= 300; ++id) {
    many += (many.empty() ? "" : ", ") + std::string("{id: ") + std::to_string(id) + ", v: 1}";
  }
  Run("from('t').insert_many([" + many + "])");
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::jthread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      int64_t last = 0;
      while (!stop) {
        auto out = db_->Exec({}, "from('t')");
        if (out.error || out.results.at(0).Rows.size() != 300) {
          ++bad;
          return;
        }
        const std::string first = out.results[0].Rows[0].at(1);
        for (const auto& row : out.results[0].Rows) bad += row.at(1) != first;
        const int64_t v = std::stoll(first);
        bad += v < last;
        last = v;
      }
    });
  }
  for (int k = 2; k <= 40; ++k) Run("from('t').all().update({v: " + std::to_string(k) + "})");
  stop = true;
  readers.clear();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(Read(*db_, "from('t').where({id: 300})"), "300:40");
}

// Schemas made and dropped beside readers that list every data file (Stats) and read: no
// reader meets a file that a drop has half removed, or a schema without its file.
TEST_F(Commit, ReadersBesideSchemaDropsSeeWholeStates) {
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::string first_error;
  std::mutex first_mu;
  auto note = [&](const std::string& what) {
    ++bad;
    std::lock_guard l(first_mu);
    if (first_error.empty()) first_error = what;
  };
  std::vector<std::jthread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop) {
        if (auto st = db_->GetStats(); !st) note("stats: " + st.error().Message());
        auto schemas = db_->Schemas();
        if (!schemas) {
          note("schemas: " + schemas.error().Message());
          continue;
        }
        for (const catalog::Schema& s : *schemas) {
          // Dropped since the listing: a schema that no longer exists is a fair answer.
          auto out = db_->Exec({}, "from('" + s.name + "')");
          if (out.error && ErrorCode(out.error) != "not_found") {
            note("read: " + out.error.Message());
          }
        }
      }
    });
  }
  for (int k = 0; k < 15; ++k) {
    const std::string d = "d" + std::to_string(k);
    Run("create_schema('" + d + "').fields({id: {type: int64, primary_key: true}})" +
        ".set_partition({id: {period: 10}}).commit()");
    Run("from('" + d + "').insert_many([{id: 1}, {id: 15}, {id: 25}])");
    Run("drop_schema('" + d + "').commit()");
  }
  stop = true;
  readers.clear();
  EXPECT_EQ(bad.load(), 0) << first_error;
}

}  // namespace
}  // namespace kovra

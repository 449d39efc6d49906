// The random damage harness: a container is built (plain or encrypted, closed cleanly or
// killed), one of its files is damaged at random (a flipped byte or sector, a cut, a deletion,
// a zeroed page, an older copy of the file or of one page), and the database is used. The
// verdict is SAME (every row as acknowledged), ERROR (an error that names the damaged file),
// WRONG (other rows without an error), CRASH or HANG (each trial runs in a child process).
// After every ERROR the container is recovered and power fails at once; the recovered rows are
// still there, the checker then finds every count and index in agreement with them, a second
// open is clean, and no commit that the damage left readable is gone. CI runs a few trials;
// scripts/kovra-damage-soak.sh runs many. A failure prints its seed:
// KOVRA_DAMAGE_SEED=<seed> KOVRA_DAMAGE_RUNS=1 repeats it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <thread>

#include "kovra/check/check.h"
#include "kovra/keychain/keychain.h"
#include "kovra/kovra/kdf_testing.h"
#include "kovra/kovra/keys_source.h"
#include "kovra/storage/fault_env.h"

namespace kovra {
namespace {

using storage::Bytes;
using storage::FaultEnv;

const std::string kDir = "/c";
constexpr uint64_t kPage = 4096;

// The rows every acknowledged commit left: t (partitioned by p in periods of 4, e indexed
// and unique) and u; a row as the text a read prints.
using Rows = std::map<int64_t, std::string>;
struct Model {
  Rows t, u;
  bool operator==(const Model&) const = default;
};

struct Trial {
  uint64_t seed;
  std::mt19937_64 rng;
  FaultEnv env;
  keychain::MemoryStore mem;
  KeychainOver<keychain::MemoryStore> kc{mem};
  bool encrypted = false, killed = false;
  std::vector<Model> history;  // after each commit (a statement that commits nothing adds none)
  size_t folded = 0;           // commits in the data files at the last checkpoint
  std::map<std::string, Bytes> older;

  explicit Trial(uint64_t s) : seed(s), rng(s) {}
  uint64_t R(uint64_t n) { return n == 0 ? 0 : rng() % n; }

  Options Opts() {
    Options o;
    o.FileSystem = &env;
    o.Keys = &kc;
    o.OnRecover = [](const std::string&) {};
    return o;
  }

  std::vector<std::string> Files(const std::string& rel = "") {
    std::vector<std::string> out;
    auto list = env.List(rel.empty() ? kDir : kDir + "/" + rel);
    if (!list.ok()) return out;
    for (const auto& e : *list) {
      const std::string p = rel.empty() ? e.name : rel + "/" + e.name;
      if (e.dir) {
        for (auto& f : Files(p)) out.push_back(f);
      } else if (e.name != "kovra.lock") {
        out.push_back(p);
      }
    }
    return out;
  }

  // A random statement and what it does to the model.
  std::string Step(Model& m) {
    const int64_t id = int64_t(R(40)) + 1;
    const std::string ids = std::to_string(id);
    switch (R(5)) {
      case 0:
      case 1: {
        if (m.t.count(id)) {
          const int64_t k = int64_t(R(1 << 30));
          m.u[k] = std::to_string(k);
          return "from('u').insert_one({id: " + std::to_string(k) + "})";
        }
        const int64_t p = int64_t(R(16));
        m.t[id] = ids + "/" + std::to_string(p) + "/e" + ids;
        return "from('t').insert_one({id: " + ids + ", p: " + std::to_string(p) + ", e: 'e" +
               ids + "'})";
      }
      case 2:
        if (m.t.count(id)) {
          auto& row = m.t[id];
          row = row.substr(0, row.rfind('/')) + "/x" + ids;
        }
        return "from('t').where({id: " + ids + "}).update({e: 'x" + ids + "'})";
      case 3:
        m.t.erase(id);
        return "from('t').where({id: " + ids + "}).delete()";
      default: {
        const int64_t k = int64_t(R(1 << 30));
        m.u[k] = std::to_string(k);
        return "from('u').insert_one({id: " + std::to_string(k) + "})";
      }
    }
  }

  void Build() {
    encrypted = R(2);
    killed = R(2);
    Options make = Opts();
    make.Passphrase = "pass";
    if (encrypted) make.Encrypt = Encryption::kKeychain;
    auto db = DB::Open(kDir, make);
    ASSERT_TRUE(db.ok()) << db.error().Message();
    auto run = [&](const std::string& s) {
      auto out = (*db)->Exec({}, s);
      ASSERT_FALSE(out.error) << s << ": " << out.error.Message();
    };
    run("create_schema('t').fields({id: {type: int64, primary_key: true}, p: {type: int64}, e: "
        "{type: string, index: {unique: true}}}).set_partition({p: {period: 4}}).commit()");
    run("create_schema('u').fields({id: {type: int64, primary_key: true}}).commit()");
    Model m;
    history.push_back(m);
    const int rounds = 2 + int(R(2));
    for (int r = 0; r < rounds; ++r) {
      const int n = 5 + int(R(15));
      for (int i = 0; i < n; ++i) {
        const std::string s = Step(m);
        const uint64_t flushes = env.Count(FaultEnv::Op::kSync, "wal.log");
        run(s);
        if (::testing::Test::HasFatalFailure()) return;
        // A statement that changes no row commits nothing; history holds one model per
        // commit, so that the one before the last is what losing the log's last commit leaves.
        if (env.Count(FaultEnv::Op::kSync, "wal.log") != flushes) {
          history.push_back(m);
        } else {
          ASSERT_TRUE(m == history.back()) << s << " changed rows without a commit";
        }
      }
      if (r + 1 < rounds) {
        ASSERT_TRUE((*db)->Checkpoint().ok());
        folded = history.size() - 1;
        // Older copies of every file, from before the last changes.
        if (r + 2 == rounds) {
          for (const std::string& f : Files()) older[f] = *env.Contents(kDir + "/" + f);
        }
      }
    }
    if (!killed) {
      ASSERT_TRUE((*db)->Close().ok());
      folded = history.size() - 1;
    }
    env.Crash(FaultEnv::Loss::kKeepAll);
  }

  // The rows as the database reads them, or the first error.
  Outcome<Model> Read(bool recover = false) {
    Options o = Opts();
    o.Recover = recover;
    auto db = DB::Open(kDir, o);
    if (!db) return db.error();
    Model m;
    for (auto [name, rows] : {std::pair{"t", &m.t}, std::pair{"u", &m.u}}) {
      auto out = (*db)->Exec({}, std::string("from('") + name + "')");
      if (out.error) return out.error;
      for (const auto& row : out.results.back().Rows) {
        const int64_t id = std::stoll(row.at(0));
        (*rows)[id] = name == std::string("t") ? row.at(0) + "/" + row.at(1) + "/" + row.at(2)
                                               : row.at(0);
      }
      // Every index lookup finds its row.
      if (name == std::string("t")) {
        for (const auto& [id, text] : m.t) {
          const std::string e = text.substr(text.rfind('/') + 1);
          auto hit = (*db)->Exec({}, "from('t').where({e: '" + e + "'})");
          if (hit.error) return hit.error;
          if (hit.results.back().Rows.size() != 1) {
            return Error("index lookup of " + e + " found " +
                         std::to_string(hit.results.back().Rows.size()) + " rows");
          }
        }
      }
    }
    if (recover) {
      // What recovery wrote is durable once the open returns: power fails before the close.
      env.Crash(FaultEnv::Loss::kDropAll);
      return m;
    }
    if (auto st = (*db)->Close(); !st) return st.error();
    return m;
  }
};

enum Verdict { kSame, kError, kWrong, kCrash, kHang, kBad };
constexpr const char* kVerdicts[] = {"SAME", "ERROR", "WRONG", "CRASH", "HANG", "BAD-RECOVERY"};

// One trial, in the child: returns the verdict as exit status, and prints what it saw.
int RunTrial(uint64_t seed) {
  Trial t(seed);
  t.Build();
  if (::testing::Test::HasFatalFailure()) return kBad;
  std::vector<std::string> files = t.Files();
  const std::string file = files[t.R(files.size())];
  Bytes& b = *t.env.Contents(kDir + "/" + file);
  static constexpr const char* kDamages[] = {"flip", "sector", "cut", "delete",
                                             "zero page", "older file", "older page"};
  int damage = int(t.R(7));
  if (damage >= 5 && !t.older.count(file)) damage = 0;
  if (b.empty() && damage != 3) damage = 3;
  const uint64_t at = t.R(b.size());
  switch (damage) {
    case 0:
      b[at] ^= uint8_t(1 + t.R(255));
      break;
    case 1:
      for (uint64_t i = at / 512 * 512; i < std::min<uint64_t>(b.size(), at / 512 * 512 + 512); ++i) {
        b[i] = uint8_t(t.R(256));
      }
      break;
    case 2:
      b.resize(at);
      break;
    case 3:
      (void)t.env.Remove(kDir + "/" + file);
      break;
    case 4:
      std::fill(b.begin() + at / kPage * kPage,
                b.begin() + std::min<uint64_t>(b.size(), at / kPage * kPage + kPage), 0);
      break;
    case 5:
      b = t.older.at(file);
      break;
    default: {
      const Bytes& old = t.older.at(file);
      const uint64_t page = t.R(std::min(old.size(), b.size()) / kPage + 1);
      for (uint64_t i = page * kPage; i < std::min<uint64_t>({old.size(), b.size(), (page + 1) * kPage}); ++i) {
        b[i] = old[i];
      }
    }
  }
  t.env.SyncAll();  // the damage is on the disk: a power loss does not undo it
  const Model want = t.history.back();
  std::cout << "seed " << seed << (t.encrypted ? " encrypted" : " plain")
            << (t.killed ? " killed" : " closed") << ": " << kDamages[damage] << " of " << file
            << " at " << at << ": ";
  auto seen = t.Read();
  if (seen.ok()) {
    if (*seen == want) {
      std::cout << "SAME\n";
      return kSame;
    }
    // What the manual lists as undetectable: damage inside the last commit of the log reads
    // as the tail a power failure leaves, and that commit is gone.
    if (file == "wal.log" && t.history.size() >= 2 && *seen == t.history[t.history.size() - 2]) {
      std::cout << "SAME but the last commit (undetectable: the log's torn-tail look-alike)\n";
      return kSame;
    }
    auto show = [](const Model& m) {
      std::string o;
      for (const auto& [id, r] : m.t) o += r + " ";
      return o + "| " + std::to_string(m.u.size()) + " u";
    };
    std::cout << "WRONG\n  read: " << show(*seen) << "\n  want: " << show(want) << "\n";
    return kWrong;
  }
  const std::string msg = seen.error().Message();
  std::cout << "ERROR " << msg.substr(0, 160) << "\n";
  // The error names the damaged file (a .sum is named as such, never its data file alone).
  if (msg.find(file) == std::string::npos) {
    std::cout << "  the error does not name " << file << "\n";
    return kWrong;
  }
  // Recovery, then the checker, a second open, and no validated commit gone.
  auto rec = t.Read(true);
  const bool data_file = file.ends_with(".db");
  if (!rec.ok()) {
    // Only a backup brings back damaged pages of a data file, a lost catalog or a kovra.toml
    // that no longer reads (or whose key fields no longer open the key).
    if ((data_file || file == "kovra.toml") &&
        rec.error().Message().find(file) != std::string::npos) {
      return kError;
    }
    std::cout << "  recovery failed: " << rec.error().Message() << "\n";
    return kBad;
  }
  if (auto again = t.Read(); !again.ok() || !(*again == *rec)) {
    std::cout << "  after a power cut the recovered container reads "
              << (again.ok() ? "other rows" : again.error().Message()) << "\n";
    return kBad;
  }
  {
    auto db = DB::Open(kDir, t.Opts());
    if (!db) {
      std::cout << "  the second open failed: " << db.error().Message() << "\n";
      return kBad;
    }
    auto report = check::CheckDB(**db);
    if (!report.ok()) {
      std::cout << "  check after recovery: " << report.findings.front().Text() << "\n";
      return kBad;
    }
  }
  const Model& got = *rec;
  bool kept = false;
  if (file == "wal.log" || file.starts_with("wal.log")) {
    // A prefix of the commits, at least those the data files held.
    for (size_t k = t.folded; k < t.history.size(); ++k) kept = kept || got == t.history[k];
  } else if (data_file && damage == 3) {
    // A lost file takes its rows, and only those.
    kept = got.u == want.u || file != "catalog.db";
    for (const auto& [id, row] : got.t) kept = kept && want.t.count(id) && want.t.at(id) == row;
    if (file == "indexes.db") kept = got == want;
  } else {
    kept = got == want || data_file;
  }
  if (!kept) {
    std::cout << "  recovery lost commits that were whole\n";
    return kBad;
  }
  return kError;
}

// 1212583315: a sector of an encrypted log's last commit, after a statement that committed
// nothing (the harness once took that statement for the last commit, so the commit lost to the
// torn-tail look-alike read as rows lost without an error).
// 778227, 900691: kovra.toml of an encrypted container cut before its encryption fields, or
// its cipher's name flipped (recovery kept it, then blamed catalog.db or reported a feature).
constexpr std::array<uint64_t, 3> kOnceFailed = {1212583315, 778227, 900691};

TEST(DamageHarness, EveryFileEveryDamageIsSameOrANamedErrorAndRecovers) {
  const char* s = std::getenv("KOVRA_DAMAGE_SEED");
  const char* n = std::getenv("KOVRA_DAMAGE_RUNS");
  const uint64_t seed = s ? std::strtoull(s, nullptr, 10) : std::random_device{}();
  const int runs = n ? std::atoi(n) : 40;
  std::cout << "damage harness: " << runs << " runs from seed " << seed << "\n" << std::flush;
  // Seeds that once failed run first, unless a seed is given.
  std::vector<uint64_t> trials;
  if (!s) trials = {kOnceFailed.begin(), kOnceFailed.end()};
  for (int i = 0; i < runs; ++i) trials.push_back(seed + uint64_t(i));
  std::map<std::string, int> count;
  std::vector<uint64_t> failed;
  for (const uint64_t trial : trials) {
    std::cout << std::flush;
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const int v = RunTrial(trial);
      std::cout << std::flush;
      _exit(v);
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    pid_t done = 0;
    while ((done = waitpid(pid, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    Verdict v;
    if (done == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      v = kHang;
    } else if (WIFSIGNALED(status)) {
      v = kCrash;
    } else {
      v = Verdict(WEXITSTATUS(status));
    }
    ++count[kVerdicts[v]];
    if (v != kSame && v != kError) {
      failed.push_back(trial);
      std::cout << "seed " << trial << ": " << kVerdicts[v]
                << " (repeat with KOVRA_DAMAGE_SEED=" << trial << " KOVRA_DAMAGE_RUNS=1)\n";
    }
  }
  for (const auto& [verdict, k] : count) std::cout << verdict << " " << k << "\n";
  EXPECT_TRUE(failed.empty()) << failed.size() << " trials failed; the first seed is "
                              << failed.front();
}

}  // namespace
}  // namespace kovra

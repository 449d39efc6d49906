// What a user sees when a file of a container is damaged: every case of the table below is an
// error that names the file (and the page, for a page) and says how to get the data back, at
// the open or at the first statement that reads the damaged part; none reads as a smaller or
// older database.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <iomanip>
#include <map>
#include <optional>
#include <string>

#include "kovra/check/check.h"
#include "kovra/keychain/keychain.h"
#include "kovra/kovra/db.h"
#include "kovra/kovra/kdf_testing.h"
#include "kovra/kovra/keys_source.h"
#include "kovra/storage/fault_env.h"
#include "kovra/storage/le.h"
#include "kovra/storage/page.h"

namespace kovra {
namespace {

using storage::Bytes;
using storage::FaultEnv;

constexpr uint64_t kPage = 4096;
const std::string kDir = "/c";
const std::string kPart = "schemas/s0001/p0.db";  // partition 0 of the one table

// A container as a user leaves it when the process ends: rows folded into the data files,
// rows changed since (the older copies of every file are kept from before that), and a few
// commits that only the log holds.
struct Container {
  FaultEnv env;
  keychain::MemoryStore mem;
  KeychainOver<keychain::MemoryStore> kc{mem};
  bool encrypted = false;
  std::map<std::string, Bytes> older;  // file -> its bytes before the last changes
  Bytes older_log;                     // the log of an earlier generation, holding commits
  uint64_t meta_page = 0;
  uint64_t catalog_root = 0;
  int log_commits = 3;  // commits to u that only the log holds
  bool clean = false;   // the process closes the database before it ends

  Options Opts() {
    Options o;
    o.FileSystem = &env;
    o.Keys = &kc;
    o.Passphrase = "the passphrase of the test";
    return o;
  }
  Bytes& File(const std::string& rel) { return *env.Contents(kDir + "/" + rel); }

  void Build(bool enc, int unchecked = 3) {
    encrypted = enc;
    log_commits = unchecked;
    Options make = Opts();
    if (enc) make.Encrypt = Encryption::kKeychain;
    auto db = DB::Open(kDir, make);
    ASSERT_TRUE(db.ok()) << db.error().Message();
    auto run = [&](const std::string& script) {
      auto out = (*db)->Exec({}, script);
      ASSERT_FALSE(out.error) << script << ": " << out.error.Message();
    };
    run("create_schema('t').fields({id: {type: int64, primary_key: true}, p: {type: int64}, e: "
        "{type: string, index: true}}).set_partition({p: {period: 4}}).commit()");
    for (int id = 1; id <= 20; ++id) {
      run("from('t').insert_one({id: " + std::to_string(id) + ", p: " + std::to_string(id % 12) +
          ", e: 'e" + std::to_string(id) + "'})");
    }
    older_log = File("wal.log");
    ASSERT_TRUE((*db)->Checkpoint().ok());
    const std::vector<std::string> kept = {"catalog.db",  "indexes.db", kPart,
                                           "kovra.toml",  "kovra.state", kPart + ".sum"};
    for (const std::string& f : kept) older[f] = File(f);
    // Every file changes after the copies: rows, the catalog, and the key of an encrypted one.
    run("from('t').all().update({e: 'changed'})");
    run("from('t').insert_many([{id: 21, p: 0, e: 'x'}, {id: 22, p: 4, e: 'y'}])");
    run("alter_schema('t').add_field({w: {type: int64, nullable: true}}).commit()");
    run("create_schema('u').fields({id: {type: int64, primary_key: true}}).commit()");
    if (enc) {
      (*db)->SetKeyKDF(CheapKDF());
      Options change = Opts();
      change.Encrypt = Encryption::kPassphrase;
      ASSERT_TRUE((*db)->ChangeKey(change).ok());
    }
    ASSERT_TRUE((*db)->Checkpoint().ok());
    // Commits that only the log holds, to another table.
    for (int id = 1; id <= unchecked; ++id) {
      run("from('u').insert_one({id: " + std::to_string(id) + "})");
    }
    auto schemas = (*db)->Schemas();
    ASSERT_TRUE(schemas.ok());
    for (const auto& sc : *schemas) {
      if (sc.name == "t") meta_page = sc.meta_page;
    }
    auto h = storage::DecodeHeader(File("catalog.db"));
    ASSERT_TRUE(h.ok());
    catalog_root = h->CatalogRoot;
    // The process ends without closing: the log keeps its commits; or it closes cleanly.
    if (clean) {
      ASSERT_TRUE((*db)->Close().ok());
    }
    env.Crash(FaultEnv::Loss::kKeepAll);
  }

  // Opens and uses the database as a page would; the first error is what the user sees.
  Error Use() {
    auto db = DB::Open(kDir, Opts());
    if (!db) return db.error();
    for (const std::string script : {"from('t')", "from('t').where({e: 'x'})", "from('u')",
                                     "from('t').insert_one({id: 99, p: 5, e: 'z'})"}) {
      auto out = (*db)->Exec({}, script);
      if (out.error) return out.error;
    }
    auto all = (*db)->Exec({}, "from('t')");
    auto late = (*db)->Exec({}, "from('u')");
    if (all.error || late.error) return all.error ? all.error : late.error;
    const size_t t = all.results.back().Rows.size(), u = late.results.back().Rows.size();
    if (t != 23 || u != size_t(log_commits)) {
      return Error("silently wrong: " + std::to_string(t) + " rows of t, " + std::to_string(u) +
                   " of u");
    }
    return Error();
  }
};

// Pages named by what they hold, found once the container is built, or any page (a cut file
// is first found short at whichever page past the cut is read first).
constexpr uint64_t kMetaPage = ~uint64_t(0);
constexpr uint64_t kCatalogRoot = ~uint64_t(0) - 1;
constexpr uint64_t kAnyPage = ~uint64_t(0) - 2;

struct Case {
  std::string target;
  std::string damage;
  std::function<void(Container&)> apply;
  std::string file;              // the file the message must name
  std::optional<uint64_t> page;  // and the page, when one page is damaged
  int unchecked = 3;             // commits that only the log holds
};

void Flip(Bytes& b, uint64_t at) { b.at(at) ^= 0x10; }
void Cut(Bytes& b, uint64_t size) { b.resize(size); }
void Zero(Bytes& b, uint64_t page) {
  std::fill(b.begin() + page * kPage, b.begin() + (page + 1) * kPage, 0);
}
void Older(Container& c, const std::string& file, uint64_t page) {
  const Bytes& old = c.older.at(file);
  std::copy(old.begin() + page * kPage, old.begin() + (page + 1) * kPage,
            c.File(file).begin() + page * kPage);
}
void Remove(Container& c, const std::string& file) {
  ASSERT_TRUE(c.env.Remove(kDir + "/" + file).ok());
}

std::vector<Case> Cases() {
  std::vector<Case> cases = {
      // The log, while it holds three commits that no data file has yet.
      {"wal.log", "flip in its first commit",
       [](Container& c) { Flip(c.File("wal.log"), 24 + 200); }, "wal.log", std::nullopt},
      {"wal.log", "cut inside its first commit",
       [](Container& c) { Cut(c.File("wal.log"), 24 + 300); }, "wal.log", std::nullopt},
      {"wal.log", "cut below its header", [](Container& c) { Cut(c.File("wal.log"), 10); },
       "wal.log", std::nullopt},
      {"wal.log", "delete", [](Container& c) { Remove(c, "wal.log"); }, "wal.log", std::nullopt},
      {"wal.log", "cut below its header, 200 commits",
       [](Container& c) { Cut(c.File("wal.log"), 10); }, "wal.log", std::nullopt, 200},
      {"wal.log", "delete, 200 commits", [](Container& c) { Remove(c, "wal.log"); }, "wal.log",
       std::nullopt, 200},
      {"wal.log", "older copy", [](Container& c) { c.File("wal.log") = c.older_log; }, "wal.log",
       std::nullopt},
      // A data page: the root leaf of partition 0, which every read of the table goes through.
      {"data page", "flip", [](Container& c) { Flip(c.File(kPart), kPage + 700); }, kPart, 1},
      {"data page", "cut inside it", [](Container& c) { Cut(c.File(kPart), kPage + 100); }, kPart,
       1},
      {"data page", "zeroed", [](Container& c) { Zero(c.File(kPart), 1); }, kPart, 1},
      {"data page", "older copy (lost write)", [](Container& c) { Older(c, kPart, 1); }, kPart, 1},
  };
  // The table's meta page in catalog.db.
  auto meta = [](Container& c) { return c.meta_page; };
  cases.push_back({"meta page", "flip",
                   [meta](Container& c) { Flip(c.File("catalog.db"), meta(c) * kPage + 20); },
                   "catalog.db", kMetaPage});
  cases.push_back({"meta page", "cut inside it",
                   [meta](Container& c) { Cut(c.File("catalog.db"), meta(c) * kPage + 100); },
                   "catalog.db", kAnyPage});
  cases.push_back({"meta page", "zeroed",
                   [meta](Container& c) { Zero(c.File("catalog.db"), meta(c)); }, "catalog.db",
                   kMetaPage});
  cases.push_back({"meta page", "older copy (lost write)",
                   [meta](Container& c) { Older(c, "catalog.db", meta(c)); }, "catalog.db",
                   kMetaPage});
  // The catalog: its blob's first page, and catalog.db as a whole.
  cases.push_back({"catalog", "flip in its blob",
                   [](Container& c) { Flip(c.File("catalog.db"), c.catalog_root * kPage + 300); },
                   "catalog.db", kCatalogRoot});
  cases.push_back({"catalog", "cut to its header page",
                   [](Container& c) { Cut(c.File("catalog.db"), kPage); }, "catalog.db", kAnyPage});
  cases.push_back({"catalog", "delete", [](Container& c) { Remove(c, "catalog.db"); }, "catalog.db",
                   std::nullopt});
  cases.push_back({"catalog", "older copy of the file",
                   [](Container& c) { c.File("catalog.db") = c.older.at("catalog.db"); },
                   "catalog.db", 0});
  // A partition file as a whole.
  cases.push_back({"partition file", "flip in its header",
                   [](Container& c) { Flip(c.File(kPart), 30); }, kPart, std::nullopt});
  cases.push_back(
      {"partition file", "cut to nothing", [](Container& c) { Cut(c.File(kPart), 0); }, kPart, 0});
  cases.push_back(
      {"partition file", "delete", [](Container& c) { Remove(c, kPart); }, kPart, std::nullopt});
  cases.push_back({"partition file", "older copy of the file",
                   [](Container& c) { c.File(kPart) = c.older.at(kPart); }, kPart, kAnyPage});
  // The information file.
  cases.push_back({"kovra.toml", "flip", [](Container& c) { Flip(c.File("kovra.toml"), 120); },
                   "kovra.toml", std::nullopt});
  cases.push_back({"kovra.toml", "cut",
                   [](Container& c) { Cut(c.File("kovra.toml"), c.File("kovra.toml").size() / 2); },
                   "kovra.toml", std::nullopt});
  cases.push_back({"kovra.toml", "delete", [](Container& c) { Remove(c, "kovra.toml"); },
                   "kovra.toml", std::nullopt});
  // A data file's header page: zeroed, or its magic damaged.
  cases.push_back({"partition file", "header page zeroed",
                   [](Container& c) { Zero(c.File(kPart), 0); }, kPart, std::nullopt});
  cases.push_back({"partition file", "magic damaged", [](Container& c) { Flip(c.File(kPart), 2); },
                   kPart, std::nullopt});
  // The record beside the log, put back from before the last checkpoint: it is named, not the
  // log.
  cases.push_back({"kovra.state", "older copy",
                   [](Container& c) { c.File("kovra.state") = c.older.at("kovra.state"); },
                   "kovra.state", std::nullopt});
  // The versions file of the partition: named as such, never as a lost write of its data.
  const std::string sum = kPart + ".sum";
  cases.push_back({".sum", "flip", [sum](Container& c) { Flip(c.File(sum), 5); }, sum,
                   std::nullopt});
  cases.push_back({".sum", "cut to 3 bytes", [sum](Container& c) { Cut(c.File(sum), 3); }, sum,
                   std::nullopt});
  cases.push_back({".sum", "cut by one version",
                   [sum](Container& c) { Cut(c.File(sum), c.File(sum).size() - 4); }, sum,
                   std::nullopt});
  cases.push_back({".sum", "delete", [sum](Container& c) { Remove(c, sum); }, sum, std::nullopt});
  cases.push_back({".sum", "older copy", [sum](Container& c) { c.File(sum) = c.older.at(sum); },
                   sum, std::nullopt});
  return cases;
}

// Every damage case, in a plain and in an encrypted container, is an error that names the
// file (and page) and points to a backup; the table of what the user sees is printed.
TEST(Damage, EveryCaseIsAnErrorNamingTheFileAndTheWayBack) {
  for (bool encrypted : {false, true}) {
    std::vector<Case> cases = Cases();
    // The key fields of an encrypted container's information file changed with its key.
    if (encrypted) {
      cases.push_back({"kovra.toml", "older copy (before a key change)",
                       [](Container& c) { c.File("kovra.toml") = c.older.at("kovra.toml"); },
                       "kovra.toml", std::nullopt});
    }
    {
      Container c;
      c.Build(encrypted);
      if (::testing::Test::HasFatalFailure()) return;
      const Error clean = c.Use();
      ASSERT_FALSE(clean.IsError()) << "the undamaged container: " << clean.Message();
    }
    std::cout << (encrypted ? "encrypted" : "plain") << " container:\n";
    for (const Case& k : cases) {
      Container c;
      c.Build(encrypted, k.unchecked);
      if (::testing::Test::HasFatalFailure()) return;
      k.apply(c);
      const Error seen = c.Use();
      const std::string where = k.target + " / " + k.damage + (encrypted ? " (encrypted)" : "");
      std::cout << "  " << std::left << std::setw(16) << k.target << std::setw(34) << k.damage
                << (seen ? seen.Message() : "(nothing)") << "\n";
      ASSERT_TRUE(seen.IsError()) << where << ": passed silently";
      EXPECT_TRUE(storage::Is(seen, ErrCorrupt) || storage::Is(seen, ErrNotDatabase))
          << where << ": " << seen.Message();
      const std::string& msg = seen.Message();
      EXPECT_NE(msg.find(k.file), std::string::npos) << where << ": " << msg;
      if (k.page) {
        const uint64_t page = *k.page == kMetaPage      ? c.meta_page
                              : *k.page == kCatalogRoot ? c.catalog_root
                                                        : *k.page;
        const std::string named = *k.page == kAnyPage ? "page " : "page " + std::to_string(page);
        EXPECT_NE(msg.find(named), std::string::npos) << where << ": " << msg;
      }
      // A side file's damage leaves the data intact: the way back is to write it anew.
      const std::string way = k.target == ".sum" ? "KOVRA_RECOVER" : "restore it from a backup";
      EXPECT_NE(msg.find(way), std::string::npos) << where << ": " << msg;
      if (k.target == ".sum") {
        EXPECT_EQ(msg.find("restore it from a backup"), std::string::npos) << where << ": " << msg;
      }
    }
  }
}

// A page put back older than its last checkpoint wrote it is refused by a full read and by a
// primary-key lookup alike, each naming the file and the page.
TEST(Damage, AnOlderDataPageIsRefusedByEveryReadPath) {
  for (bool encrypted : {false, true}) {
    for (const std::string script : {"from('t')", "from('t').where({id: 1})"}) {
      Container c;
      c.Build(encrypted);
      if (::testing::Test::HasFatalFailure()) return;
      Older(c, kPart, 1);
      auto db = DB::Open(kDir, c.Opts());
      ASSERT_TRUE(db.ok()) << db.error().Message();
      const Error seen = (*db)->Exec({}, script).error;
      const std::string where = script + (encrypted ? " (encrypted)" : "");
      ASSERT_TRUE(seen.IsError()) << where << ": passed silently";
      EXPECT_TRUE(storage::Is(seen, ErrCorrupt)) << where << ": " << seen.Message();
      EXPECT_NE(seen.Message().find(kPart + " page 1 is older"), std::string::npos)
          << where << ": " << seen.Message();
      EXPECT_NE(seen.Message().find("restore it from a backup"), std::string::npos) << where;
    }
  }
}

// Where each transaction of a log begins (frames: kind, salt, tx, path length, ...).
std::vector<uint64_t> TxStarts(const Bytes& log) {
  std::vector<uint64_t> out;
  uint64_t last = 0;
  for (uint64_t at = 24; at + 19 <= log.size() && (log[at] == 1 || log[at] == 2);) {
    const uint64_t tx = storage::Get64(log.data() + at + 9);
    const uint64_t n = storage::Get16(log.data() + at + 17);
    if (tx != last) out.push_back(at);
    last = tx;
    at += log[at] == 1 ? 35 + n + kPage : 23;
  }
  return out;
}

// Rows of both tables as an open without recovery reads them, or -1 when it fails.
std::pair<int, int> Rows(Container& c) {
  auto db = DB::Open(kDir, c.Opts());
  if (!db) return {-1, -1};
  auto t = (*db)->Exec({}, "from('t')");
  auto u = (*db)->Exec({}, "from('u')");
  if (t.error || u.error) return {-1, -1};
  return {int(t.results.back().Rows.size()), int(u.results.back().Rows.size())};
}

// What the consistency checker finds in the container, opened without recovery: nothing, or
// its first finding.
std::string Findings(Container& c) {
  auto db = DB::Open(kDir, c.Opts());
  if (!db) return db.error().Message();
  auto report = check::CheckDB(**db);
  return report.findings.empty() ? "" : report.findings.front().Text();
}

// KOVRA_RECOVER opens a container whose log or records are damaged with what the damage left,
// after setting the damaged log aside; afterwards it opens without it. Rows of t: 22 in the
// data files; rows of u: three, each a commit that only the log held.
TEST(Damage, RecoveryKeepsWhatTheDamageLeft) {
  struct Recovery {
    std::string name;
    std::function<void(Container&)> apply;
    int t_rows, u_rows;  // what the recovered container holds
    bool aside;          // the damaged log is kept beside it
    int unchecked = 3;   // commits that only the log holds
    bool clean = false;  // the container was closed cleanly before the damage
  };
  const std::vector<Recovery> cases = {
      {"log damaged at its second commit",
       [](Container& c) { Flip(c.File("wal.log"), TxStarts(c.File("wal.log")).at(1) + 200); }, 22,
       1, true},
      {"log header damaged", [](Container& c) { Flip(c.File("wal.log"), 3); }, 22, 3, true},
      {"log deleted", [](Container& c) { Remove(c, "wal.log"); }, 22, 0, false},
      {"log of 200 commits cut to 10 bytes", [](Container& c) { Cut(c.File("wal.log"), 10); }, 22,
       0, true, 200},
      {"log cut inside its first commit", [](Container& c) { Cut(c.File("wal.log"), 24 + 300); },
       22, 0, true},
      {"log cut inside its last commit",
       [](Container& c) { Cut(c.File("wal.log"), TxStarts(c.File("wal.log")).back() + 100); }, 22,
       2, true},
      {"log replaced by an older copy", [](Container& c) { c.File("wal.log") = c.older_log; }, 22,
       0, true},
      {"kovra.state damaged", [](Container& c) { Flip(c.File("kovra.state"), 10); }, 22, 3, false},
      {"kovra.toml changed", [](Container& c) { Flip(c.File("kovra.toml"), 80); }, 22, 3, false},
      {"a partition file deleted", [](Container& c) { Remove(c, kPart); }, 22 - 8, 3, false},
      {"indexes.db deleted", [](Container& c) { Remove(c, "indexes.db"); }, 22, 3, false},
      {"kovra.state put back older",
       [](Container& c) { c.File("kovra.state") = c.older.at("kovra.state"); }, 22, 3, false},
      {"a .sum damaged", [](Container& c) { Flip(c.File(kPart + ".sum"), 5); }, 22, 3, false},
      {"a .sum cut to 3 bytes", [](Container& c) { Cut(c.File(kPart + ".sum"), 3); }, 22, 3,
       false},
      {"a .sum deleted", [](Container& c) { Remove(c, kPart + ".sum"); }, 22, 3, false},
      {"kovra.toml changed, closed cleanly", [](Container& c) { Flip(c.File("kovra.toml"), 80); },
       22, 3, false, 3, true},
      {"a partition file deleted, closed cleanly", [](Container& c) { Remove(c, kPart); }, 22 - 8,
       3, false, 3, true},
  };
  for (const bool encrypted : {false, true}) {
    for (const Recovery& k : cases) {
      SCOPED_TRACE(encrypted ? "encrypted" : "plain");
      Container c;
      c.clean = k.clean;
      c.Build(encrypted, k.unchecked);
      if (::testing::Test::HasFatalFailure()) return;
      k.apply(c);
      c.env.SyncAll();  // the damage is on the disk: a power loss does not undo it
      const Bytes* log = c.env.Contents(kDir + "/wal.log");
      const Bytes damaged = log ? *log : Bytes();
      EXPECT_EQ(Rows(c).first, -1) << k.name << ": refused without recovery";
      ::setenv("KOVRA_RECOVER", "/c/", 1);
      {
        auto db = DB::Open(kDir, c.Opts());
        ::unsetenv("KOVRA_RECOVER");
        ASSERT_TRUE(db.ok()) << k.name << ": " << db.error().Message();
        // What recovery wrote (a rebuilt .sum, the record, the log cut or set aside) is
        // durable once the open returns: power fails at once, losing every change not
        // flushed, before the handle is closed.
        c.env.Crash(FaultEnv::Loss::kDropAll);
      }
      EXPECT_EQ(Rows(c), std::make_pair(k.t_rows, k.u_rows)) << k.name;
      // Counts and indexes agree with the rows left, and every later open is as clean.
      EXPECT_EQ(Findings(c), "") << k.name;
      EXPECT_EQ(Rows(c), std::make_pair(k.t_rows, k.u_rows)) << k.name << ": second open";
      // The log set aside is the damaged one, also after the power cut: whole, but for the
      // zeros an older copy's open cuts past its last commit.
      const Bytes* aside = c.env.Contents(kDir + "/wal.log.damaged-1");
      EXPECT_EQ(aside != nullptr, k.aside) << k.name;
      auto unpadded = [](Bytes b) {
        while (!b.empty() && b.back() == 0) b.pop_back();
        return b;
      };
      if (aside) {
        EXPECT_TRUE(unpadded(*aside) == unpadded(damaged)) << k.name;
      }
      // A value naming another container recovers nothing.
      ::setenv("KOVRA_RECOVER", "/elsewhere", 1);
      Container d;
      d.Build(encrypted, k.unchecked);
      k.apply(d);
      EXPECT_EQ(Rows(d).first, -1) << k.name;
      ::unsetenv("KOVRA_RECOVER");
    }
  }
}

// Power fails at every changing call of a recovery, with each way of losing what was not
// flushed: the damaged log stays whole, as wal.log or as the copy set aside (which holds the
// commits past the damage), and a recovery once the power is back keeps what the damage left.
TEST(Damage, ARecoveryCutAnywhereKeepsTheDamagedLog) {
  auto damaged = [](Container& c) {
    c.Build(false);
    if (::testing::Test::HasFatalFailure()) return;
    Flip(c.File("wal.log"), TxStarts(c.File("wal.log")).at(1) + 200);
    c.env.SyncAll();
  };
  auto recover = [](Container& c) {
    ::setenv("KOVRA_RECOVER", "/c/", 1);
    auto db = DB::Open(kDir, c.Opts());
    ::unsetenv("KOVRA_RECOVER");
    return db;
  };
  int64_t changes = 0;
  {
    Container c;
    damaged(c);
    if (::testing::Test::HasFatalFailure()) return;
    c.env.DieAfter(-1);
    ASSERT_TRUE(recover(c).ok());
    changes = c.env.Changes();
  }
  ASSERT_GT(changes, 3);
  for (int64_t n = 0; n <= changes; ++n) {
    for (auto loss : {FaultEnv::Loss::kRandom, FaultEnv::Loss::kPrefix, FaultEnv::Loss::kDropAll,
                      FaultEnv::Loss::kKeepAll}) {
      const std::string where =
          "power fails at change " + std::to_string(n) + ", loss " + std::to_string(int(loss));
      Container c;
      damaged(c);
      if (::testing::Test::HasFatalFailure()) return;
      const Bytes log = c.File("wal.log");
      c.env.DieAfter(n);
      (void)recover(c);
      c.env.Crash(loss, uint64_t(n));
      const Bytes* now = c.env.Contents(kDir + "/wal.log");
      const Bytes* aside = c.env.Contents(kDir + "/wal.log.damaged-1");
      EXPECT_TRUE((now && *now == log) || (aside && *aside == log)) << where;
      {
        auto db = recover(c);
        ASSERT_TRUE(db.ok()) << where << ": " << db.error().Message();
      }
      EXPECT_EQ(Rows(c), std::make_pair(22, 1)) << where;
    }
  }
}

// Recovery keeps a changed kovra.toml only while it still opens the data: one that no longer
// says the files are encrypted, whose wrapped key no longer opens them, that names another
// cipher or format, is refused by name (not a data file blamed, nor a feature reported, for
// it), and the refusal changes nothing: put back, the kovra.toml the container wrote opens
// every row again.
TEST(Damage, RecoveryRefusesAChangedKovraTomlThatNoLongerOpensTheData) {
  auto at = [](const Bytes& b, const std::string& s) {
    const size_t i = std::string(b.begin(), b.end()).find(s);
    EXPECT_NE(i, std::string::npos) << s;
    return i == std::string::npos ? 0 : i;
  };
  const std::vector<std::pair<std::string, std::function<void(Bytes&)>>> changes = {
      {"cut before its encryption fields", [&](Bytes& b) { Cut(b, at(b, "\nencryption")); }},
      {"its wrapped key changed", [&](Bytes& b) { Flip(b, at(b, "wrapped_key = ") + 30); }},
      {"its cipher's name changed", [&](Bytes& b) { Flip(b, at(b, "xchacha20")); }},
      {"its format changed", [&](Bytes& b) { b[at(b, "format = 2") + 9] = '3'; }},
  };
  for (const auto& [name, apply] : changes) {
    Container c;
    c.Build(true);
    if (::testing::Test::HasFatalFailure()) return;
    const Bytes written = c.File("kovra.toml");
    apply(c.File("kovra.toml"));
    c.env.SyncAll();
    ::setenv("KOVRA_RECOVER", "/c/", 1);
    auto db = DB::Open(kDir, c.Opts());
    ::unsetenv("KOVRA_RECOVER");
    ASSERT_FALSE(db.ok()) << name;
    const std::string msg = db.error().Message();
    EXPECT_NE(msg.find("only a copy of the kovra.toml this container wrote"), std::string::npos)
        << name << ": " << msg;
    EXPECT_TRUE(storage::Is(db.error(), ErrCorrupt)) << name << ": " << msg;
    c.File("kovra.toml") = written;
    EXPECT_EQ(Rows(c), std::make_pair(22, 3)) << name;
  }
}

}  // namespace
}  // namespace kovra

#include "kovra/keychain/keychain.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "kovra/storage/fault_env.h"
#include "kovra/storage/power_loss.h"

namespace kovra::keychain {
namespace {

namespace fs = std::filesystem;

class FileStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kovra-keychain-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    root_ = base_ + "/share/kovra/keychain";
  }
  void TearDown() override { fs::remove_all(base_); }
  unsigned Mode(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  }
  std::string base_, root_;
};

TEST_F(FileStoreTest, StoresOwnerOnlyAndReplacesAndDeletes) {
  FileStore s(root_);
  ASSERT_TRUE(s.Set("db-abc-0011aabb", "first").ok());
  ASSERT_TRUE(s.Set("db-abc-0011aabb", "second").ok());
  EXPECT_EQ(*s.Get("db-abc-0011aabb"), "second");
  EXPECT_EQ(Mode(base_ + "/share/kovra"), 0700u);
  EXPECT_EQ(Mode(root_), 0700u);
  EXPECT_EQ(Mode(root_ + "/kovra"), 0700u);
  EXPECT_EQ(Mode(root_ + "/kovra/db-abc-0011aabb"), 0600u);
  // Only the entry remains: no temporary files beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ + "/kovra"), fs::directory_iterator()), 1);

  ASSERT_TRUE(s.Delete("db-abc-0011aabb").ok());
  EXPECT_TRUE(s.Delete("db-abc-0011aabb").ok()) << "a missing entry deletes fine";
  auto gone = s.Get("db-abc-0011aabb");
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(storage::Is(gone.error(), ErrKeychainNotFound));
  EXPECT_EQ(gone.error().Message(), "keychain: key not found");
}

TEST_F(FileStoreTest, MissingDirectoryIsNotFound) {
  auto r = FileStore(root_).Get("db-x-00000000");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(storage::Is(r.error(), ErrKeychainNotFound));
  EXPECT_FALSE(fs::exists(root_)) << "reading creates nothing";
}

TEST_F(FileStoreTest, RefusesUnsafeDirectoriesAndEntries) {
  FileStore s(root_);
  ASSERT_TRUE(s.Set("acct", "secret").ok());
  const std::string svc = root_ + "/kovra";

  // Group-readable service directory.
  ASSERT_EQ(::chmod(svc.c_str(), 0750), 0);
  EXPECT_FALSE(s.Get("acct").ok());
  EXPECT_FALSE(s.Set("acct", "x").ok());
  ASSERT_EQ(::chmod(svc.c_str(), 0700), 0);

  // Group-readable entry.
  ASSERT_EQ(::chmod((svc + "/acct").c_str(), 0640), 0);
  EXPECT_FALSE(s.Get("acct").ok());
  ASSERT_EQ(::chmod((svc + "/acct").c_str(), 0600), 0);
  EXPECT_EQ(*s.Get("acct"), "secret");

  // A keychain directory that is a symbolic link to a good-looking one.
  const std::string real = base_ + "/elsewhere";
  fs::rename(root_, real);
  fs::create_directory_symlink(real, root_);
  auto r = s.Get("acct");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("symbolic link"), std::string::npos);
  EXPECT_FALSE(s.Set("acct", "x").ok());
  fs::remove(root_);
  fs::rename(real, root_);

  // An entry that is a symbolic link is not followed.
  fs::create_symlink(svc + "/acct", svc + "/link");
  EXPECT_FALSE(s.Get("link").ok());
}

TEST_F(FileStoreTest, SizeLimitAndAccountNames) {
  FileStore s(root_);
  EXPECT_TRUE(s.Set("a", std::string(kMaxSecret, 'k')).ok());
  EXPECT_EQ(s.Get("a")->size(), kMaxSecret);
  EXPECT_FALSE(s.Set("a", std::string(kMaxSecret + 1, 'k')).ok());
  // An entry grown on disk beyond the limit is refused on reading.
  std::ofstream(root_ + "/kovra/a", std::ios::app) << "x";
  auto big = s.Get("a");
  ASSERT_FALSE(big.ok());
  EXPECT_NE(big.error().Message().find("larger than 4096"), std::string::npos);

  for (const char* bad : {"", "..", "../x", "a/b", ".hidden", "a b"}) {
    EXPECT_FALSE(s.Set(bad, "s").ok()) << bad;
    EXPECT_FALSE(s.Get(bad).ok()) << bad;
  }
}

// Runs `body` with KOVRA_KEYCHAIN set to `value` and the file root under `base`.
template <class F>
void WithBackend(const char* value, const std::string& base, F body) {
  ::setenv("KOVRA_KEYCHAIN", value, 1);
  ::setenv("XDG_DATA_HOME", base.c_str(), 1);
  body();
  ::unsetenv("KOVRA_KEYCHAIN");
  ::unsetenv("XDG_DATA_HOME");
}

TEST_F(FileStoreTest, SystemFollowsTheChosenBackend) {
  System sys;
  WithBackend("file", base_, [&] {
    ASSERT_TRUE(sys.Set("acct", "s3cret").ok());
    EXPECT_EQ(*sys.Get("acct"), "s3cret");
    EXPECT_TRUE(fs::exists(base_ + "/kovra/keychain/kovra/acct"));
  });
  WithBackend("", base_, [&] { EXPECT_EQ(*sys.Get("acct"), "s3cret") << "file is the default"; });
  WithBackend("none", base_, [&] {
    EXPECT_FALSE(sys.Set("other", "s").ok());
    EXPECT_FALSE(sys.Get("acct").ok()) << "no silent fallback to the file store";
    EXPECT_TRUE(sys.Delete("acct").ok());
  });
  EXPECT_TRUE(fs::exists(base_ + "/kovra/keychain/kovra/acct"));
  WithBackend("File", base_, [&] {
    auto r = sys.Get("acct");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(),
              "keychain: KOVRA_KEYCHAIN must be file, secret-service or none (got \"File\")");
  });
}

// The secret service's library is loaded on first use: with no session bus to reach, every call
// comes back as the store's own error, never a crash or a fallback to the file store.
TEST_F(FileStoreTest, SecretServiceWithoutABusFailsAsAnError) {
  System sys;
  const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string saved = old ? old : "";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + base_ + "/no-bus").c_str(), 1);
  WithBackend("secret-service", base_, [&] {
    auto got = sys.Get("acct");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message().rfind("keychain: secret service lookup: ", 0), 0u)
        << got.error().Message();
    auto set = sys.Set("acct", "s3cret");
    ASSERT_FALSE(set.ok());
    EXPECT_EQ(set.error().Message().rfind("keychain: secret service store: ", 0), 0u)
        << set.error().Message();
  });
  if (old) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  } else {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  EXPECT_FALSE(fs::exists(base_ + "/kovra/keychain/kovra/acct"));
}

TEST(MemoryStore, BehavesAsAStore) {
  MemoryStore m;
  EXPECT_TRUE(storage::Is(m.Get("a").error(), ErrKeychainNotFound));
  ASSERT_TRUE(m.Set("a", "1").ok());
  EXPECT_EQ(*m.Get("a"), "1");
  ASSERT_TRUE(m.Delete("a").ok());
  EXPECT_EQ(m.Size(), 0u);
  m.FailWith(Error("boom"));
  EXPECT_EQ(m.Set("a", "1").error().Message(), "boom");
}

// The file store's operations in order: each sets an entry or (empty secret) removes it.
struct KeyOp {
  const char* account;
  const char* secret;
};
constexpr KeyOp kKeyOps[] = {
    {"db-a-00000001", "first secret of a"},  {"db-b-00000002", "secret of b"},
    {"db-a-00000001", "second secret of a"}, {"db-b-00000002", ""},
    {"db-c-00000003", "secret of c"},        {"db-a-00000001", ""}};
constexpr int kKeyOpCount = int(std::size(kKeyOps));

// The entries once the first `n` operations are done.
std::map<std::string, std::string> EntriesAfter(int n) {
  std::map<std::string, std::string> m;
  for (int i = 0; i < n; ++i) {
    if (*kKeyOps[i].secret) {
      m[kKeyOps[i].account] = kKeyOps[i].secret;
    } else {
      m.erase(kKeyOps[i].account);
    }
  }
  return m;
}

// Power fails anywhere while the file store creates its directories, writes, replaces and
// removes entries: after the crash every entry is as the acknowledged operations left it, or
// as the one in flight would, and reads without error.
TEST(PowerLossKeychain, EntriesAreThoseOfTheAcknowledgedOperations) {
  const storage::power::Runs runs = storage::power::Configure("keychain", 1000);
  const std::string root = "/home/u/.local/share/kovra/keychain";
  auto run = [&](storage::FaultEnv& env) {
    FileStore s(root, &env);
    for (int i = 0; i < kKeyOpCount; ++i) {
      const KeyOp& op = kKeyOps[i];
      if (!(*op.secret ? s.Set(op.account, op.secret) : s.Delete(op.account)).ok()) return i;
    }
    return kKeyOpCount;
  };
  int64_t changes = 0;
  {
    storage::FaultEnv env;
    ASSERT_EQ(run(env), kKeyOpCount);
    changes = env.Changes();
  }
  for (int i = 0; i < runs.count; ++i) {
    const storage::power::Plan plan = storage::power::PlanOf(runs.seed + uint64_t(i), changes);
    storage::FaultEnv env;
    env.DieAfter(plan.die_after);
    const int acked = run(env);
    env.Crash(plan.loss, plan.crash_seed);
    FileStore s(root, &env);
    std::map<std::string, std::string> got;
    for (const char* account : {"db-a-00000001", "db-b-00000002", "db-c-00000003"}) {
      auto v = s.Get(account);
      if (v.ok()) {
        got[account] = *v;
      } else {
        ASSERT_TRUE(storage::Is(v.error(), ErrKeychainNotFound))
            << plan.Where() << ": " << v.error().Message();
      }
    }
    const bool ok =
        got == EntriesAfter(acked) || (acked < kKeyOpCount && got == EntriesAfter(acked + 1));
    ASSERT_TRUE(ok) << plan.Where() << ": after operation " << acked;
    // The store keeps working over what the crash left.
    ASSERT_TRUE(s.Set("db-d-00000004", "later").ok()) << plan.Where();
  }
}

}  // namespace
}  // namespace kovra::keychain

/*
 * Tests the parse cache alone and then beneath a database. The first group calls Get directly and
 * compares the addresses of the returned trees to tell a shared parse from a new one, also
 * checking errors, eviction and concurrent use. The second runs scripts repeatedly through a
 * temporary database, where a reused tree must still meet the parameters, rights and schemas of
 * the current call.
 */
#include "kovra/query/parse_cache.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "kovra/kovql/parser.h"
#include "kovra/kovra/db.h"

namespace kovra::query {
namespace {
namespace fs = std::filesystem;

TEST(ParseCache, RepeatedTextSharesOneParseAndNearTextsDoNot) {
  ParseCache cache;
  const std::string a = "from('users').where({id: $1})";
  auto first = cache.Get(a);
  auto again = cache.Get(std::string(a));  // equal text in another buffer
  ASSERT_TRUE(first.ok() && again.ok());
  // Equal addresses prove that the second call returned the stored tree; equal contents would also
  // result from parsing twice.
  EXPECT_EQ(first->get(), again->get());
  // Texts that parse alike still differ as texts, and each statement keeps its own source.
  for (std::string_view other : {"from('users').where({id: $1}) ", "from('users').where({id:$1})",
                                 "from('users').where({id: $2})"}) {
    auto o = cache.Get(other);
    ASSERT_TRUE(o.ok()) << other;
    EXPECT_NE(o->get(), first->get()) << other;
  }
  // The first text and the three variants make four entries; the repeated text added none.
  EXPECT_EQ(cache.Size(), 4u);
  EXPECT_EQ((*first)->at(0).source, a);
}

TEST(ParseCache, FailuresAreTheParsersOwnAndNeverKept) {
  ParseCache cache;
  for (std::string_view bad : {"from('users'", "from('users').where({id: })", "'text'", "from(@)"}) {
    auto direct = kovql::Parse(bad);
    ASSERT_FALSE(direct.ok()) << bad;
    // The second run would expose a failure that had been stored or altered by the first.
    for (int run = 0; run < 2; ++run) {
      auto cached = cache.Get(bad);
      ASSERT_FALSE(cached.ok()) << bad;
      EXPECT_EQ(cached.error().Message(), direct.error().Message());
      // Asserted before the next line dereferences it, so an error without a position fails the
      // test instead of crashing it.
      ASSERT_NE(kovql::PositionOf(cached.error()), nullptr) << bad;
      EXPECT_EQ(kovql::PositionOf(cached.error())->pos, kovql::PositionOf(direct.error())->pos);
    }
  }
  EXPECT_EQ(cache.Size(), 0u);
}

TEST(ParseCache, BoundsEntriesAndTextLength) {
  ParseCache cache(3, 64);
  auto text = [](int i) { return "from('t" + std::to_string(i) + "')"; };
  // Holding this result keeps the evicted tree alive, so a new parse cannot land at the same
  // address and make the later comparison meaningless.
  auto oldest = cache.Get(text(0));
  for (int i = 1; i < 5; ++i) ASSERT_TRUE(cache.Get(text(i)).ok());
  // Five texts went into three places: t0 and t1 were dropped, and t2, t3 and t4 remain.
  EXPECT_EQ(cache.Size(), 3u);
  // The oldest went first; a newer one is still shared.
  EXPECT_NE(cache.Get(text(0))->get(), oldest->get());
  // Asking for t0 again evicted t2, so t4 is still present and both calls share its tree.
  EXPECT_EQ(cache.Get(text(4))->get(), cache.Get(text(4))->get());

  // The 64 letters alone reach the length limit, so with the text around them the script is over
  // it and is parsed on each call.
  const std::string longer = "from('users').where({note: '" + std::string(64, 'x') + "'})";
  auto a = cache.Get(longer);
  auto b = cache.Get(longer);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->get(), b->get());
  // The long script neither took a place nor pushed an entry out.
  EXPECT_EQ(cache.Size(), 3u);
}

// Callers on many threads, with eviction under way, each get the parse of their own text.
TEST(ParseCache, ConcurrentCallersGetTheirOwnText) {
  ParseCache cache(3, 64);
  std::vector<std::string> texts;
  for (int i = 0; i < 5; ++i) texts.push_back("from('t" + std::to_string(i) + "')");
  // Each thread writes only its own element, so the counts need no lock; they are read after the
  // joins.
  std::vector<int> wrong(8, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        // The offset t starts neighbouring threads on different texts, and five texts rotating
        // through three places keep evictions going.
        const std::string& text = texts[size_t(i + t) % texts.size()];
        auto got = cache.Get(text);
        if (!got.ok() || (*got)->at(0).source != text) ++wrong[size_t(t)];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, std::vector<int>(8, 0));
  EXPECT_LE(cache.Size(), 3u);
}

// Gives each test a fresh database in its own directory, with a root account, a user ann and a
// two-row users table. ann is granted nothing here; a test does that itself.
class ParseCacheDB : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kovra-parsecache-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the writable buffer of tmpl.
    dir_ = mkdtemp(tmpl.data());
    auto db = DB::Open(dir_ + "/db");
    ASSERT_TRUE(db.ok()) << db.error().Message();
    db_ = std::move(*db);
    db_->SetPasswordParams({.Memory = 64, .Time = 1, .Threads = 1});
    ASSERT_TRUE(db_->CreateRoot("root password").ok());
    ASSERT_TRUE(db_->CreateUser("ann", "password1").ok());
    Must(
        "create_schema('users').fields({id: {type: int64, primary_key: true}, email: {type: "
        "string, max_length: 50, index: {unique: true}}}).commit()");
    Must("from('users').insert_many([{id: 1, email: 'a'}, {id: 2, email: 'b'}])");
  }
  void TearDown() override {
    // The database is released before its directory is deleted, so it is not still using files
    // that are being removed.
    db_.reset();
    fs::remove_all(dir_);
  }
  // A failed assertion here returns from Must only; the calling test carries on and is still
  // reported as failed.
  void Must(std::string_view script) {
    auto out = db_->ExecAs({}, "root", script);
    ASSERT_FALSE(out.error) << script << ": " << out.error.Message();
  }

  std::string dir_;
  std::unique_ptr<DB> db_;
};

// A cached script is run afresh: new parameters, the current rights and the current schemas.
TEST_F(ParseCacheDB, RepeatedScriptSeesParamsRightsAndSchemaOfEachCall) {
  const std::string by_id = "from('users').where({id: $1})";
  ASSERT_TRUE(db_->Grant("ann", "users", "read").ok());
  struct Case {
    int64_t id;
    std::string email;  // "" = no row
  };
  // Id 1 comes back at the end, after another row and a miss, to show that no value from an
  // earlier call stays in the shared tree.
  for (const Case& c : std::vector<Case>{{1, "a"}, {2, "b"}, {3, ""}, {1, "a"}}) {
    auto out = db_->ExecAs({}, "ann", by_id, {Param(c.id)});
    ASSERT_FALSE(out.error) << out.error.Message();
    ASSERT_EQ(out.results.size(), 1u);
    EXPECT_EQ(out.results[0].Statement, by_id);
    if (c.email.empty()) {
      EXPECT_TRUE(out.results[0].Rows.empty()) << c.id;
    } else {
      ASSERT_EQ(out.results[0].Rows.size(), 1u) << c.id;
      EXPECT_EQ(out.results[0].Rows[0][1], c.email);
    }
  }

  // A write through the same parse is refused to a reader every time.
  const std::string write = "from('users').where({id: $1}).update({email: $2})";
  // The first run parses the text and the second can reuse it, so the refusal must come from a
  // rights check made on each run.
  for (int run = 0; run < 2; ++run) {
    auto out = db_->ExecAs({}, "ann", write, {Param(int64_t{1}), Param(std::string("z"))});
    EXPECT_EQ(ErrorCode(out.error), "permission_denied") << out.error.Message();
  }

  // by_id has already run successfully, so a refusal now shows that rights are read again for a
  // known text.
  ASSERT_TRUE(db_->Revoke("ann", "users").ok());
  auto revoked = db_->ExecAs({}, "ann", by_id, {Param(int64_t{1})});
  EXPECT_EQ(ErrorCode(revoked.error), "permission_denied") << revoked.error.Message();

  Must("drop_schema('users').commit()");
  auto gone = db_->ExecAs({}, "root", by_id, {Param(int64_t{1})});
  ASSERT_TRUE(gone.error);
  // Column 6 is the opening quote of 'users', just after the five characters of from(. The
  // position still comes out right for a script that has run before.
  EXPECT_EQ(gone.error.Message(), "line 1, col 6: schema 'users' does not exist");
}

// A parse error reads the same on the first run of a text and on every later one.
TEST_F(ParseCacheDB, RepeatedFailureReadsTheSame) {
  const std::string bad = "from('users').where({id: $1}";
  // The expected text comes from the parser itself, so the test stays valid if the wording
  // changes.
  const std::string want = kovql::Parse(bad).error().Message();
  for (int run = 0; run < 2; ++run) {
    // Both entry points are tried in each round, so the same text fails four times in all.
    EXPECT_EQ(db_->ExecAs({}, "root", bad, {Param(int64_t{1})}).error.Message(), want);
    EXPECT_EQ(db_->Exec({}, bad, {Param(int64_t{1})}).error.Message(), want);
  }
}

}  // namespace
}  // namespace kovra::query

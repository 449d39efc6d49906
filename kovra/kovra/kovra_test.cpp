/*
 * Tests the database as its callers see it: schema statements, users and grants, query slots,
 * checks and recovery on open, descriptions, use from many threads and the reuse of pages on disk.
 * A typical test opens a database in a temporary directory, runs scripts through Exec, or through
 * ExecAs where a user's rights matter, and compares messages, error codes or the files left
 * behind. A few reach below that level, to the limiter, the reader-writer lock or the store, to
 * set up states that scripts alone would not give. The container is locked while open, so a test
 * ends one session before it starts the next on the same path.
 */
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/temp_dir_testing.h"
#include "kovra/btree/btree.h"
#include "kovra/catalog/compile.h"
#include "kovra/kovql/parser.h"
#include "kovra/kovra/db.h"
#include "kovra/kovra/db_testing.h"
#include "kovra/kovra/describe.h"
#include "kovra/kovra/rows_testing.h"
#include "kovra/kovra/rwlock.h"
#include "kovra/storage/blob.h"
#include "kovra/storage/info.h"
#include "kovra/storage/pager.h"
#include "kovra/table/codec.h"

namespace kovra {

namespace {
namespace fs = std::filesystem;
using test::MustOpen;
using test::Msg;

using TempDir = tavik::base::test::TempDir;

// Has no .commit(), so by itself it is a dry run; tests append the commit when they want the
// schema made. The primary key and the unique email each bring an index, hence the "2 indexes" in
// the messages.
const char* kUsers =
    "create_schema('users').fields({id: {type: int64, primary_key: true}, email: {type: string, "
    "index: {unique: true}}})";

TEST(DB, SchemaResultsCarryTheCompilersKeyLengthWarning) {
  TempDir dir;
  auto db = MustOpen(dir / "db");
  // The unique index on a string of up to 300 characters is what draws the key length warning.
  const std::string wide =
      "create_schema('tags').fields({id: {type: int64, primary_key: true}, name: {type: string, "
      "max_length: 300, index: {unique: true}}})";
  auto dry = db->Exec({}, wide);
  ASSERT_FALSE(dry.error) << Msg(dry.error);
  const std::string& m = dry.results[0].Message;
  // rfind with position 0 can match only at the start of the text, so a result of 0 means "starts
  // with" and the field-specific rest of the warning stays free to change.
  EXPECT_EQ(m.rfind("schema 'tags' is valid (2 fields, 2 indexes). Add .commit() to create it.\n"
                    "warning: field 'name': ",
                    0),
            0u)
      << m;
  auto made = db->Exec({}, wide + ".commit()");
  ASSERT_FALSE(made.error) << Msg(made.error);
  // The warning must not be lost on commit, when the schema is really made; here it is looked for
  // at the start of any later line.
  EXPECT_NE(made.results[0].Message.find("\nwarning: field 'name': "), std::string::npos);
}

TEST(DB, SchemaStatementsAreDryRunsUntilCommitted) {
  TempDir dir;
  const std::string path = dir / "db";
  {
    auto db = MustOpen(path);
    auto dry = db->Exec({}, kUsers);
    ASSERT_FALSE(dry.error) << Msg(dry.error);
    ASSERT_EQ(dry.results.size(), 1u);
    EXPECT_EQ(dry.results[0].Message,
              "schema 'users' is valid (2 fields, 2 indexes). Add .commit() to create it.");
    // The result carries the statement's text, so a caller can match answers to statements in a
    // longer script.
    EXPECT_EQ(dry.results[0].Statement, kUsers);
    // The dry run went through validation but left the catalog untouched.
    EXPECT_TRUE(db->Schemas()->empty());

    auto made = db->Exec({}, std::string(kUsers) + ".commit()");
    ASSERT_FALSE(made.error) << Msg(made.error);
    EXPECT_EQ(made.results[0].Message, "schema 'users' created (2 fields, 2 indexes).");
    auto again = db->Exec({}, std::string(kUsers) + ".commit()");
    // Callers can tell this case by its code without reading the message.
    EXPECT_EQ(ErrorCode(again.error), "schema_exists");

    auto alter =
        db->Exec({}, "alter_schema('users').add_field({age: {type: int8, nullable: true}})");
    ASSERT_FALSE(alter.error) << Msg(alter.error);
    EXPECT_EQ(alter.results[0].Message,
              "alter of 'users' is valid (add field age). Add .commit() to apply it.");
    auto altered = db->Exec(
        {}, "alter_schema('users').add_field({age: {type: int8, nullable: true}}).commit()");
    ASSERT_FALSE(altered.error) << Msg(altered.error);
    // Creation gave version 1 and the dry run before this did not use up a number, so the first
    // committed alter gives version 2.
    EXPECT_EQ(altered.results[0].Message, "schema 'users' altered to version 2 (add field age).");
  }
  // The catalog survives a reopen; a drop removes the files and the grants on the schema.
  auto db = MustOpen(path);
  auto schemas = db->Schemas();
  ASSERT_EQ(schemas->size(), 1u);
  // The fields are id, email and the added age.
  EXPECT_EQ((*schemas)[0].fields.size(), 3u);
  ASSERT_TRUE(db->CreateUser("ann", "password1").ok());
  ASSERT_TRUE(db->Grant("ann", "users", "read").ok());
  // This dry run must leave the schema in place, or the committed drop that follows would fail.
  EXPECT_EQ(db->Exec({}, "drop_schema('users')").results[0].Message,
            "schema 'users' can be dropped. Add .commit() to drop it.");
  auto dropped = db->Exec({}, "drop_schema('users').commit()");
  ASSERT_FALSE(dropped.error) << Msg(dropped.error);
  EXPECT_EQ(dropped.results[0].Message, "schema 'users' dropped.");
  // Ann's grant goes with the schema; otherwise a later schema of the same name would start with
  // her right already on it.
  EXPECT_TRUE(db->Grants()->empty());
  // The directory is named after the schema's id, not its name: users was the first schema made
  // and has id 1.
  EXPECT_FALSE(fs::exists(fs::path(path) / "schemas" / "s0001"));
}

TEST(DB, RightsAreCheckedBeforeAnyStatementRuns) {
  TempDir dir;
  auto db = MustOpen(dir / "db");
  ASSERT_TRUE(db->CreateRoot("rootpassword").ok());
  ASSERT_TRUE(db->CreateUser("ann", "password1").ok());
  // Both grants name schemas that do not exist yet. That is allowed, and it lets ann create orders
  // herself in the first case.
  ASSERT_TRUE(db->Grant("ann", "orders", "admin").ok());
  ASSERT_TRUE(db->Grant("ann", "users", "write").ok());

  struct Case {
    std::string user, script, error;
  };
  // The order of the rows matters, since the first one creates the orders schema that the script
  // after the loop alters. Write on users is not enough for create_schema, not even as a dry run,
  // but it is enough for update, which therefore gets as far as the missing schema. An unquoted
  // name is checked as the empty name, and nobody, who was not created, is denied like a user
  // without grants.
  const Case cases[] = {
      {"ann", "create_schema('orders').fields({id: {type: int64, primary_key: true}}).commit()",
       ""},
      {"ann", "create_schema('users').fields({id: {type: int64, primary_key: true}})",
       "kovra: permission denied: user 'ann' needs admin on 'users' (line 1, col 1)"},
      {"ann", "from('users').update({a: 1})", "line 1, col 6: schema 'users' does not exist"},
      {"ann", "from(users)",
       "kovra: permission denied: user 'ann' needs read on '' (line 1, col 1)"},
      {"ann", "create_user('x')",
       "kovra: permission denied: user 'ann' needs admin on '*' (line 1, col 1)"},
      {"nobody", "from('users')",
       "kovra: permission denied: user 'nobody' needs read on 'users' (line 1, col 1)"},
      {"root", "create_user('x')",
       "line 1, col 1: create users from the shell (create_user -n name) or through "
       "DB::CreateUser of the engine's API; passwords do not belong in query files"},
      {"root", "frobnicate()",
       "line 1, col 1: unknown statement frobnicate(...) (create_schema, alter_schema, "
       "drop_schema, from)"},
      {"root", "", ""},
  };
  for (const Case& c : cases) {
    auto out = db->ExecAs({}, c.user, c.script);
    EXPECT_EQ(Msg(out.error), c.error) << c.script;
  }
  // The second statement lacks the right, so the first one never ran.
  auto out =
      db->ExecAs({}, "ann",
                 "alter_schema('orders').add_field({n: {type: int8, nullable: true}}).commit();\n"
                 "  drop_schema('users').commit()");
  EXPECT_EQ(Msg(out.error),
            "kovra: permission denied: user 'ann' needs admin on 'users' (line 2, col 3)");
  EXPECT_EQ(ErrorCode(out.error), "permission_denied");
  EXPECT_TRUE(out.results.empty());
  // The alter was valid and ann has admin on orders, so a check made statement by statement would
  // have left two fields here.
  EXPECT_EQ(db->Schemas()->at(0).fields.size(), 1u);
}

TEST(DB, ReadableSchemasFollowTheGrants) {
  TempDir dir;
  auto db = MustOpen(dir / "db");
  // The creation order differs from the alphabetical one, so the lists expected below also show
  // which order is returned.
  for (const char* name : {"orders", "users", "notes"}) {
    auto out = db->Exec({}, std::string("create_schema('") + name +
                                "').fields({id: {type: int64, primary_key: true}}).commit()");
    ASSERT_FALSE(out.error) << Msg(out.error);
  }
  ASSERT_TRUE(db->CreateRoot("rootpassword").ok());
  for (const char* user : {"ann", "bob", "carol"}) {
    ASSERT_TRUE(db->CreateUser(user, "password1").ok());
  }
  ASSERT_TRUE(db->Grant("ann", "users", "read").ok());
  ASSERT_TRUE(db->Grant("bob", "notes", "write").ok());
  ASSERT_TRUE(db->Grant("bob", "orders", "admin").ok());
  // A grant on '*' covers the schemas without naming them.
  ASSERT_TRUE(db->Grant("carol", "*", "read").ok());
  using Names = std::vector<std::string>;
  // Names come in the order the schemas were made, not in the order of the grants: bob got notes
  // first, yet orders leads his list. An unknown user gets an empty list and not an error.
  const std::pair<std::string, Names> cases[] = {
      {"root", {"orders", "users", "notes"}}, {"ann", {"users"}},
      {"bob", {"orders", "notes"}},           {"carol", {"orders", "users", "notes"}},
      {"nobody", {}},
  };
  for (const auto& [user, want] : cases) {
    auto names = db->ReadableSchemas(user);
    ASSERT_TRUE(names.ok()) << user;
    EXPECT_EQ(*names, want) << user;
  }
  ASSERT_TRUE(db->Close().ok());
  // After Close even root gets an error, so an empty list cannot be mistaken for "nothing
  // readable".
  EXPECT_TRUE(storage::Is(db->ReadableSchemas("root").error(), ErrClosed));
}

// A long-running server inserts rows one statement at a time and reads them back: the pages
// it holds stay within the cache size however many rows there are, and so does its memory once
// the database has outgrown the cache (no other structure keeps what the cache let go).
TEST(DB, HeldPagesStayWithinTheCacheSize) {
  TempDir dir;
  Options opt;
  // Small on purpose: the rows below need many times this number of pages, so the cache has to let
  // pages go.
  opt.CacheSize = 32;
  auto db = MustOpen(dir / "db", opt);
  auto made = db->Exec({},
                       "create_schema('notes').fields({id: {type: int64, primary_key: true, "
                       "autoincrement: true}, topic: {type: string, max_length: 40, index: true}, "
                       "body: {type: string, max_length: 2000}}).commit()");
  ASSERT_FALSE(made.error) << Msg(made.error);
  int64_t most = 0;
  uint64_t pages_then = 0;
  size_t heap_then = 0;
  for (int i = 0; i < 3000; ++i) {
    // The baseline is taken halfway, when the cache should long be full, so that its own filling
    // does not count as growth in the second half.
    if (i == 1500) {
      auto stats = db->GetStats();
      ASSERT_TRUE(stats.ok());
      pages_then = stats->PageCount;
      heap_then = mallinfo2().uordblks;
    }
    auto out = db->Exec({}, "from('notes').insert_one({'topic': $1, 'body': $2})",
                        {Param(std::string("t") + std::to_string(i % 7)),
                         Param(std::string(200, char('a' + i % 26)))});
    ASSERT_FALSE(out.error) << Msg(out.error);
    // Mixes a read of the 50 newest rows into the inserts and samples the cache right after it, 30
    // times in all.
    if (i % 100 == 0) {
      auto read = db->Exec({}, "from('notes').order({'id': 'desc'}).limit(50)", {},
                           Answers::kPacked);
      ASSERT_FALSE(read.error) << Msg(read.error);
      auto stats = db->GetStats();
      ASSERT_TRUE(stats.ok());
      most = std::max(most, stats->CachePages);
    }
  }
  auto stats = db->GetStats();
  ASSERT_TRUE(stats.ok());
  EXPECT_GT(stats->PageCount, 100u);  // far more pages than the cache holds
  // Equality says two things: the cache did fill up, and no sample found it above its limit.
  EXPECT_EQ(most, 32);
  // The second half wrote more pages than the cache holds; the heap may differ by the log's
  // index and the odd buffer, not by those pages.
  const size_t page = size_t(stats->PageSize);
  // Makes the next check meaningful. More than 64 new pages were written, so a structure that kept
  // them would grow the heap by over twice the 32 pages allowed.
  ASSERT_GT(stats->PageCount, pages_then + 64);
  EXPECT_LT(mallinfo2().uordblks, heap_then + 32 * page)
      << "pages " << pages_then << " -> " << stats->PageCount;
}

TEST(DB, UsersGrantsAndRootRules) {
  TempDir dir;
  auto db = MustOpen(dir / "db");
  // Becomes true with the first user, which here is root.
  EXPECT_FALSE(db->HasUsers());
  ASSERT_TRUE(db->CreateRoot("rootpassword").ok());
  EXPECT_EQ(Msg(db->CreateRoot("rootpassword2").error()), "user 'root' already exists");
  EXPECT_EQ(Msg(db->DropUser("root").error()),
            "the root user cannot be deleted; change its password instead");
  const std::string root_rule = "root is admin on '*' and that cannot be changed";
  EXPECT_EQ(Msg(db->Grant("root", "*", "read").error()), root_rule);
  EXPECT_EQ(Msg(db->Revoke("root", "*").error()), root_rule);
  // Asking for exactly what root already has is not a change, so it succeeds where the lesser
  // right above was refused.
  EXPECT_TRUE(db->Grant("root", "*", "admin").ok());
  EXPECT_TRUE(db->Grant("root", "orders", "read").ok());
  EXPECT_TRUE(db->Revoke("root", "orders").ok());
  auto grants = db->Grants();
  // After the grant and the revoke on orders, root's admin on '*' is the one grant listed.
  ASSERT_EQ(grants->size(), 1u);
  EXPECT_EQ((*grants)[0].Permission.name, "admin");

  EXPECT_FALSE(db->CreateUser("Bad Name", "password1").ok());
  // Seven characters are too few for a password; the nine of password1 pass.
  EXPECT_FALSE(db->CreateUser("bob", "short77").ok());
  ASSERT_TRUE(db->CreateUser("bob", "password1").ok());
  EXPECT_EQ(Msg(db->CreateUser("bob", "password2").error()), "user 'bob' already exists");
  ASSERT_TRUE(db->Grant("bob", "orders", "write").ok());
  // Rights are ordered: write includes read but not admin.
  EXPECT_TRUE(db->Allowed("bob", "orders", "read"));
  EXPECT_FALSE(db->Allowed("bob", "orders", "admin"));

  EXPECT_TRUE(*db->VerifyUser("bob", "password1"));
  EXPECT_FALSE(*db->VerifyUser("bob", "password2"));
  auto unknown = db->VerifyUser("carol", "password1");
  // An unknown name gives the same answer as a wrong password, a plain false and not an error, so
  // a login does not reveal which names exist.
  ASSERT_TRUE(unknown.ok());
  EXPECT_FALSE(*unknown);
  ASSERT_TRUE(db->SetPassword("bob", "password3").ok());
  EXPECT_TRUE(*db->VerifyUser("bob", "password3"));

  auto privileges = db->DescribeSchema("privileges");
  ASSERT_TRUE(privileges.ok());
  // One row for each user: root first, then bob, whose third column lists his grants as
  // schema:permission.
  ASSERT_EQ((*privileges)[0].Rows.size(), 2u);
  EXPECT_EQ((*privileges)[0].Rows[1][2], "orders:write");
  ASSERT_TRUE(db->DropUser("bob").ok());
  // Bob's grant went with him and only root's is left.
  EXPECT_EQ(db->Grants()->size(), 1u);

  ASSERT_TRUE(db->Close().ok());
  // Closing twice is allowed, so cleanup code need not track whether it has already closed.
  EXPECT_TRUE(db->Close().ok());
  EXPECT_TRUE(storage::Is(db->Users().error(), ErrClosed));
  EXPECT_TRUE(storage::Is(db->Pool().error(), ErrClosed));
  EXPECT_TRUE(storage::Is(db->GetStats().error(), ErrClosed));
  EXPECT_TRUE(storage::Is(db->Checkpoint().error(), ErrClosed));
  EXPECT_TRUE(storage::Is(db->VerifyUser("root", "rootpassword").error(), ErrClosed));
  // Allowed returns a bare bool and has no way to report ErrClosed, so after Close it denies, even
  // for root.
  EXPECT_FALSE(db->Allowed("root", "x", "read"));
  // HasUsers still answers from what was known. A false here would make a database with users look
  // like one that needs no login.
  EXPECT_TRUE(db->HasUsers());
}

TEST(DB, PoolLimitsAndTheLimiter) {
  TempDir dir;
  auto db = MustOpen(dir / "db");
  // Each row breaks one limit only: 0 and 10001 for the two counts, -1 and 86401 for the timeout.
  // The timeout's highest value, 86400, is accepted just below.
  const catalog::Pool bad[] = {{0, 16, 30},     {10001, 16, 30}, {64, 0, 30},
                               {64, 10001, 30}, {64, 16, -1},    {64, 16, 86401}};
  for (const auto& p : bad) EXPECT_FALSE(db->SetPool(p).ok()) << p.max_connections;
  // A single query slot lets the test occupy the whole limiter by itself.
  ASSERT_TRUE(db->SetPool({64, 1, 86400}).ok());
  EXPECT_EQ(db->Pool()->query_timeout_seconds, 86400);

  // The one slot is taken: a script waits and gives up at its deadline, having run nothing.
  Limiter& queries = DBTestAccess::Queries(*db);
  // Acquire returns an error value, so false means the slot was taken. It stays taken until the
  // releaser thread gives it back.
  ASSERT_FALSE(queries.Acquire({}));
  Context ctx;
  ctx.deadline = Context::Clock::now() + std::chrono::milliseconds(50);
  // Even an empty script needs a slot, so the wait is the only thing that can fail here.
  auto out = db->ExecAs(ctx, "", "");
  EXPECT_EQ(Msg(out.error), "kovra: waiting for a query slot: context deadline exceeded");
  EXPECT_TRUE(storage::Is(out.error, ErrDeadlineExceeded()));

  // A release wakes a waiter.
  std::jthread releaser([&] {
    // The pause gives the Exec below time to start waiting, so that it has to be woken and does
    // not find a free slot at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    queries.Release();
  });
  ctx.deadline = Context::Clock::now() + std::chrono::seconds(30);
  EXPECT_FALSE(db->Exec(ctx, kUsers).error);

  // An ended context with a free slot: nothing runs.
  std::stop_source stop;
  stop.request_stop();
  // No deadline, only a stop already requested. The message lacks the "waiting for a query slot"
  // prefix because the script does not have to wait.
  Context ended{std::nullopt, stop.get_token()};
  auto cancelled = db->Exec(ended, kUsers);
  EXPECT_TRUE(cancelled.results.empty());
  EXPECT_EQ(Msg(cancelled.error), "context canceled");
}

// A script that waits for a query slot past storage::kLongWait runs the long-wait hook once,
// on its own thread, then runs when the slot frees; one whose deadline comes first does not.
TEST(DB, AScriptWaitingLongForASlotRunsTheLongWaitHook) {
  TempDir dir;
  std::atomic<int> runs = 0;
  std::atomic<std::thread::id> ran_on;
  Options opt;
  // The hook writes to runs and ran_on by reference; both are declared before the database and so
  // outlive it.
  opt.OnLongWait = [&] {
    ran_on = std::this_thread::get_id();
    ++runs;
  };
  auto db = MustOpen(dir / "db", opt);
  ASSERT_TRUE(db->SetPool({64, 1, 86400}).ok());
  Limiter& queries = DBTestAccess::Queries(*db);
  ASSERT_FALSE(queries.Acquire({}));

  Context soon;
  // Half the long wait: the deadline passes before the hook is due, so the count must still be 0.
  soon.deadline = Context::Clock::now() + storage::kLongWait / 2;
  EXPECT_TRUE(storage::Is(db->Exec(soon, kUsers).error, ErrDeadlineExceeded()));
  EXPECT_EQ(runs.load(), 0);

  std::jthread releaser([&] {
    // Holds the slot until the hook has run, but for no more than 6000 pauses of 10 ms, about 60
    // seconds. If the hook never ran, the slot would still be freed and the count check would fail
    // instead of the test hanging.
    for (int i = 0; i < 6000 && runs.load() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    queries.Release();
  });
  Context later;
  // Longer than the releaser's 60 seconds, so the deadline does not come before the slot is free.
  later.deadline = Context::Clock::now() + std::chrono::seconds(90);
  EXPECT_FALSE(db->Exec(later, kUsers).error);
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(ran_on.load(), std::this_thread::get_id());
}

TEST(DB, OpenChecksAndRecovery) {
  TempDir dir;
  Options big;
  // Not a valid page size. The options are checked before anything is created, so the directory
  // must not appear.
  big.PageSize = 70000;
  EXPECT_EQ(Msg(DB::Open(dir / "a", big).error()), "kovra: gecersiz sayfa boyutu 70000");
  EXPECT_FALSE(fs::exists(dir / "a"));

  const std::string p = dir / "db";
  {
    auto db = MustOpen(p);
    auto stats = db->GetStats();
    ASSERT_TRUE(stats.ok());
    EXPECT_EQ(stats->FormatVersion, 2);
    EXPECT_EQ(stats->Schemas, 0);
    // The file size is counted in whole pages, with nothing over.
    EXPECT_EQ(stats->FileBytes, stats->PageCount * stats->PageSize);
    // The first database is still in scope. The lock holds within one process too, not only
    // between processes.
    auto second = DB::Open(p);
    EXPECT_TRUE(storage::Is(second.error(), ErrLocked));
  }
  // Files of an unknown schema id are orphans; a directory that is no schema id stays.
  {
    // Goes below the database to the store itself, to plant files the catalog knows nothing about.
    // s0007 has the form of a schema id and tmp does not.
    auto store = storage::OpenStore(p, {}).value();
    auto tx = store->Begin(true).value();
    ASSERT_TRUE(tx->File("schemas/s0007/p0.db", true).ok());
    ASSERT_TRUE(tx->File("schemas/tmp/p0.db", true).ok());
    ASSERT_TRUE(tx->Commit().ok());
    // The transaction belongs to the store, so it is let go before the store closes.
    tx.reset();
    ASSERT_TRUE(store->Close().ok());
  }
  // Opening does the cleanup; the reset closes the database again so that the files can be
  // examined and changed.
  MustOpen(p).reset();
  EXPECT_FALSE(fs::exists(fs::path(p) / "schemas/s0007/p0.db"));
  EXPECT_TRUE(fs::exists(fs::path(p) / "schemas/tmp/p0.db"));

  // Without catalog.db, data files mean damage: nothing is made and nothing removed.
  fs::remove(fs::path(p) / "catalog.db");
  auto missing = DB::Open(p);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(storage::Is(missing.error(), ErrCorrupt)) << missing.error().Message();
  EXPECT_TRUE(fs::exists(fs::path(p) / "schemas/tmp/p0.db"));

  // A container with no data files at all gets a fresh catalog.
  const std::string bare = dir / "bare";
  // OpenStore alone makes a container without a catalog, which differs from the case above in that
  // no data files are there to be lost.
  ASSERT_TRUE(storage::OpenStore(bare, {}).value()->Close().ok());
  auto fresh = MustOpen(bare);
  // The value is the default of a new catalog, since no pool was set here.
  EXPECT_EQ(fresh->Pool()->max_concurrent_queries, 16);
}

TEST(DB, AnEmptyDirectoryGetsTheAskedForKey) {
  TempDir dir;
  const std::string p = dir / "enc";
  // The directory exists before the open, so this differs from a new path: it must not be taken
  // for an existing plain container.
  fs::create_directory(p);
  Options opt;
  opt.Encrypt = Encryption::kPassphrase;
  opt.Passphrase = "a long passphrase";
  MustOpen(p, opt).reset();
  auto info = storage::ReadInfo(p);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->KeySource, "passphrase");
  // Opened without options, the container itself asks for the passphrase, which shows that the
  // encryption was recorded and not dropped.
  EXPECT_TRUE(storage::Is(DB::Open(p).error(), ErrPassphraseRequired));
  opt.Passphrase = "another passphrase";
  EXPECT_TRUE(storage::Is(DB::Open(p, opt).error(), ErrWrongKey));

  // A directory that holds something else is never turned into a plain container silently.
  const std::string used = dir / "used";
  fs::create_directory(used);
  // The stream is a temporary and closes with the statement, so the file is in place before the
  // open below.
  std::ofstream(used + "/notes.txt") << "x";
  opt.Passphrase = "a long passphrase";
  EXPECT_FALSE(DB::Open(used, opt).ok());
}

TEST(DB, DescribeSchema) {
  TempDir dir;
  auto db = MustOpen(dir / "db");
  ASSERT_FALSE(db->Exec({},
                        "create_schema('plain').fields({id: {type: int64, primary_key: "
                        "true}, price: {type: decimal, precision: 10, scale: 2}, name: {type: "
                        "string, max_length: 64, encoding: utf8}}).commit()")
                   .error);
  auto plain = db->DescribeSchema("plain");
  ASSERT_TRUE(plain.ok()) << plain.error().Message();
  ASSERT_EQ(plain->size(), 2u);  // fields, and the primary key's index
  const auto& rows = (*plain)[0].Rows;
  ASSERT_EQ(rows.size(), 3u);
  // The columns are position, name, type, whether null is allowed, one that is empty here, and
  // notes such as the primary key.
  EXPECT_EQ(rows[0], (std::vector<std::string>{"1", "id", "int64", "no", "", "primary key"}));
  // The type column carries the parameters, so a precision of 10 and a scale of 2 show next to the
  // type's name.
  EXPECT_EQ(rows[1][2], "decimal(10,2)");
  EXPECT_EQ(rows[2][2], "string(64)");
  EXPECT_EQ(rows[2][5], "");
  // Compared only up to "created ", because the time that follows differs on each run. No row was
  // inserted yet, hence no partition files.
  EXPECT_TRUE((*plain)[0].Message.starts_with(
      "schema plain (id 1, version 1, 0 rows in 0 partition file(s), created "));

  ASSERT_EQ(Msg(db->Exec({},
                         "create_schema('events').fields({id: {type: int64, primary_key: "
                         "true}, at: {type: date, index: true}}).set_partition({at: {period: "
                         "30d, start: '2026-01-01'}}).commit()")
                    .error),
            "");
  auto events = db->DescribeSchema("events");
  ASSERT_TRUE(events.ok()) << events.error().Message();
  // A partitioned schema adds a third table after the fields and the indexes, and its message
  // describes the partitioning.
  ASSERT_EQ(events->size(), 3u);
  EXPECT_TRUE(
      (*events)[2].Message.starts_with("partitioned by at: range, every 30d from 2026-01-01"))
      << (*events)[2].Message;
  EXPECT_EQ((*events)[2].Rows, (std::vector<std::vector<std::string>>{{"all", "local", ""}}));

  auto missing = db->DescribeSchema("nope");
  EXPECT_EQ(ErrorCode(missing.error()), "not_found");
  EXPECT_EQ(Msg(missing.error()), "schema 'nope' does not exist");
  // No schema of this name was made: DescribeSchema answers it with the list of users and their
  // grants, which is empty while there are no users.
  auto privileges = db->DescribeSchema("privileges");
  EXPECT_EQ((*privileges)[0].Columns, (std::vector<std::string>{"user", "created_at", "grants"}));
  EXPECT_TRUE((*privileges)[0].Rows.empty());
}

// A waiting writer goes before readers that come after it, so queries cannot starve it.
TEST(DB, AWaitingWriterGoesBeforeNewReaders) {
  RWLock lock;
  std::atomic<int> order{0};
  std::atomic<bool> writer_started{false};
  int writer_at = 0, reader_at = 0;
  // The test's own shared lock makes the writer block, so that the writer is waiting when the
  // reader arrives.
  lock.lock_shared();
  std::jthread writer([&] {
    writer_started = true;
    lock.lock();
    // The counter is raised while the lock is held, so the numbers follow the order in which the
    // lock was granted: 1 for the first, 2 for the second.
    writer_at = ++order;
    lock.unlock();
  });
  // On a loaded machine a thread may start late: wait for it, then give it time to block.
  while (!writer_started) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Only a shared lock is held now, so this reader could get in at once if the waiting writer did
  // not count. It would then take number 1 and the checks would fail.
  std::jthread reader([&] {
    lock.lock_shared();
    reader_at = ++order;
    lock.unlock_shared();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  lock.unlock_shared();
  // writer_at and reader_at are plain ints; joining both threads first makes it valid to read them
  // here.
  writer.join();
  reader.join();
  EXPECT_EQ(writer_at, 1);
  EXPECT_EQ(reader_at, 2);
}

// Scripts, logins and catalog changes from many threads at once.
TEST(DB, ConcurrentScriptsAndCatalogChanges) {
  TempDir dir;
  auto db = MustOpen(dir / "db");
  ASSERT_TRUE(db->CreateRoot("rootpassword").ok());
  // Two slots for six script threads, so scripts have to queue while the catalog changes.
  ASSERT_TRUE(db->SetPool({64, 2, 30}).ok());
  std::vector<std::jthread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        // Thread and round make the name unique, so no create can fail as a duplicate and any
        // error is a real one: 6 threads times 5 rounds give the 30 schemas expected below.
        const std::string name = "s" + std::to_string(t) + "_" + std::to_string(i);
        auto out = db->ExecAs({}, "root",
                              "create_schema('" + name +
                                  "').fields({id: {type: int64, primary_key: true}}).commit()");
        if (out.error) ++failures;
        if (!db->VerifyUser("root", "rootpassword").value()) ++failures;
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 5; ++i) {
      // Steps the number of slots through 1, 2, 3, 1, 2, so the limiter is resized while scripts
      // hold slots or wait for them.
      if (!db->SetPool({64, 1 + i % 3, 30}).ok()) ++failures;
      if (!db->CreateUser("u" + std::to_string(i), "password1").ok()) ++failures;
    }
  });
  // Destroying a jthread joins it, so after this line all threads have ended and the counts are
  // final.
  threads.clear();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(db->Schemas()->size(), 30u);
  // Root and the five users u0 to u4.
  EXPECT_EQ(db->Users()->size(), 6u);
}

TEST(DB, HomeDirectory) {
  // The environment belongs to the whole process, so HOME is put back at the end for the tests
  // that run after this one. getenv may return null, which a std::string must not be built from.
  const std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  // A relative value is resolved against the current directory and cleaned up: "rel/.." cancels
  // out and leaves kv.
  setenv("KOVRA_HOME", "rel/../kv", 1);
  EXPECT_EQ(HomeDir().value(), (fs::current_path() / "kv").string());
  unsetenv("KOVRA_HOME");
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(HomeDir().value(), "/home/someone/.kovra");
  // HOME is set but empty. That counts as not found; otherwise the result would be a path without
  // a home in front.
  setenv("HOME", "", 1);
  EXPECT_EQ(Msg(HomeDir().error()), "kovra: home directory not found; set KOVRA_HOME");
  setenv("HOME", saved_home.c_str(), 1);
}

TEST(DB, PartitionValuesInDescriptions) {
  catalog::Partition temporal{.temporal = true};
  catalog::Partition plain{};
  struct Case {
    const catalog::Partition* p;
    int64_t v;
    bool period;
    std::string want;
  };
  // With period set, a temporal value is a length in seconds: 30 * 86400 is whole days and prints
  // as 30d, while 3600 is not and falls back to hours, minutes and seconds. Without it, the value
  // is a point in time, and 1704067200 is midnight UTC on 2024-01-01. A partition that is not
  // temporal prints the bare number in both cases.
  const Case cases[] = {
      {&temporal, 30 * 86400, true, "30d"}, {&temporal, 0, true, "0d"},
      {&temporal, 3600, true, "1h0m0s"},    {&temporal, 90, true, "1m30s"},
      {&temporal, 45, true, "45s"},         {&temporal, 1704067200, false, "2024-01-01"},
      {&plain, 1000, true, "1000"},         {&plain, -5, false, "-5"},
  };
  for (const Case& c : cases) EXPECT_EQ(PartValue(*c.p, c.v, c.period), c.want) << c.v;
}

}  // namespace
}  // namespace kovra

namespace kovra {
namespace {

// Pages given back by deleted rows, replaced long values and a dropped index are taken again:
// rounds of the same work leave the data files as large as an earlier round made them.
TEST(DB, FreedPagesAreTakenAgain) {
  TempDir dir;
  const std::string path = dir / "db";
  {
    auto db = MustOpen(path);
    ASSERT_TRUE(db);
    auto made = db->Exec({},
                         "create_schema('n').fields({id: {type: int64, primary_key: true}, "
                         "topic: {type: string, max_length: 20, index: true}, body: {type: "
                         "text}}).commit()");
    ASSERT_FALSE(made.error) << Msg(made.error);
    ASSERT_TRUE(db->Close().ok());
  }
  // Adds up the .db files only, in all subdirectories, so logs and other files do not blur the
  // comparison.
  auto data_bytes = [&] {
    uint64_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(path)) {
      if (e.is_regular_file() && e.path().extension() == ".db") n += e.file_size();
    }
    return n;
  };
  std::vector<Param> rows;
  std::string list = "[";
  // Row i takes the parameters 2i+1 and 2i+2: row 0 uses $1 and $2, row 199 uses $399 and $400.
  // The pushes below must keep this order, topic before body.
  for (int i = 0; i < 200; ++i) {
    list += (i ? ", " : "") + std::string("{id: ") + std::to_string(i) + ", topic: $" +
            std::to_string(2 * i + 1) + ", body: $" + std::to_string(2 * i + 2) + "}";
    rows.push_back(Param("t" + std::to_string(i % 7)));
    // Bodies run from 3000 to 3199 bytes, long values that take up many pages and give them back
    // once they are replaced or deleted.
    rows.push_back(Param(std::string(3000 + i, char('a' + i % 26))));
  }
  list += "]";
  uint64_t first = 0;
  for (int round = 0; round < 4; ++round) {
    // Each round opens the database anew, so the record of free pages has to survive a close to be
    // of use.
    auto db = MustOpen(path);
    ASSERT_TRUE(db);
    // One round frees pages in three ways: by shortening the bodies of ids 0 to 99, by dropping
    // the index, and by deleting the rows. It also ends where it began: the new index gets the
    // name idx_topic again, for the next round to drop, and the emptied table lets the same ids be
    // inserted once more.
    for (const std::string& st : {
             "from('n').insert_many(" + list + ")",
             std::string("from('n').where({id: {lt: 100}}).update({body: 'short'})"),
             std::string("alter_schema('n').drop_index('idx_topic').commit()"),
             std::string("alter_schema('n').add_index({topic: true}).commit()"),
             std::string("from('n').all().delete()"),
         }) {
      // Only the insert has placeholders; the other statements get an empty list.
      auto out = db->Exec({}, st, st.starts_with("from('n').insert") ? rows : std::vector<Param>{});
      ASSERT_FALSE(out.error) << round << ": " << st << ": " << Msg(out.error);
    }
    ASSERT_TRUE(db->Close().ok());
    // The first round on emptied leaves may pack them one page differently; from then on
    // every round runs on pages the round before gave back.
    if (round == 1) first = data_bytes();
    if (round > 1) {
      // Exact equality, so even a single page lost in a round would show as growth.
      EXPECT_EQ(data_bytes(), first) << "round " << round;
    }
  }
}

}  // namespace
}  // namespace kovra

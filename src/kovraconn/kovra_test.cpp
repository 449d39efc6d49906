/*
 * Runs small scripts and direct calls against the database module and checks what is sent, what
 * comes back and which databases stay open. Builder and result scripts run on a Handle that has
 * adopted a Recorder, so the query text and its parameters end up in the recorder's vectors while
 * a canned answer travels back through the result object. The row, login and cache tests instead
 * open real embedded files under a TempDir. Those open databases sit in one process-wide cache,
 * filled by OpenEmbedded and emptied by CloseKovra, so a test must be done with its database
 * before anything calls CloseKovra.
 */
#include "kovraconn/kovra.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <barrier>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "crypto/digest.h"
#include "interp/script_runner.h"
#include "kovra/catalog/errcode.h"
#include "kovraconn/cache.h"
#include "kovraconn/connection.h"
#include "kovraconn/handle.h"
#include "kovraconn/result.h"
#include "runtime/array.h"
#include "runtime/freeze.h"
#include "runtime/func.h"
#include "runtime/heap.h"
#include "runtime/module.h"
#include "runtime/object.h"
#include "stdlib/json.h"
#include "stdlib/registry.h"
#include "stdlib/testing.h"

namespace tavik::kovraconn {
namespace {

namespace fs = std::filesystem;

// Records what a script sends and answers with a fixed result or error.
class Recorder final : public Conn {
 public:
  // Conn::ExecRows is not overridden, so a run that offers a RowSink falls back to its default and
  // is recorded here as well. The answer form asked for is ignored: the same canned result goes
  // out for packed, counted or plain rows.
  kovra::RunOutcome Exec(const kovra::Context&, std::string_view script,
                         const std::vector<kovra::Param>& params, kovra::Answers) override {
    // The view is copied into an owned string, because the test reads it long after the call that
    // lent it has ended.
    sent.emplace_back(script);
    // The argument hides the member of the same name, hence the explicit this. Both vectors grow
    // once per call, so sent[i] and params[i] describe the same statement.
    this->params.push_back(params);
    kovra::RunOutcome out;
    out.error = error;
    // A failing run carries no results at all, only the error. Both fields are read at call time,
    // so a test sets them before it starts the script.
    if (!error) out.results.push_back(answer);
    return out;
  }
  base::Result<std::vector<std::string>> Schemas() override {
    return std::vector<std::string>{"users"};
  }

  std::vector<std::string> sent;
  std::vector<std::vector<kovra::Param>> params;
  kovra::StatementResult answer;
  base::Error error;
};

// A fresh directory for one scope. Its end closes databases for the whole process, not just those
// under this path, so a database opened outside a RunWith call does not stay open across it:
// RunWith has a TempDir of its own.
struct TempDir {
  TempDir() {
    // The process id keeps test processes that run side by side apart, the counter keeps
    // directories within one process apart: process 4711 makes kovraconn-4711-0, then
    // kovraconn-4711-1.
    path = fs::temp_directory_path() /
           ("kovraconn-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
    fs::create_directories(path);
  }
  ~TempDir() {
    // Must come before the removal: the cache may still hold databases whose files lie in this
    // directory, and they have to be closed while those files exist.
    CloseKovra();
    fs::remove_all(path);
  }
  fs::path path;
  static inline int counter = 0;
};

// Runs `body` with `rec.db` bound to a connection whose statements go to `conn`.
std::string RunWith(std::shared_ptr<Conn> conn, const std::string& body) {
  // The script gets a registry of its own, so the `rec` module added below is seen by this run
  // only.
  auto registry = stdlib::Default();
  auto handle = std::make_shared<Handle>(Target{});
  // Adopting does what a successful login does, so the empty Target needs neither a path nor an
  // address.
  handle->Adopt(std::move(conn));
  auto module = runtime::NewModule("rec");
  const runtime::Value conn_value = NewConnection(handle);
  module->Members["db"] = conn_value;
  // The number of objects the run holds now.
  module->Members["live"] = runtime::Value(runtime::NewNative(
      "rec.live", [](const runtime::Context&, runtime::Args) -> base::Result<runtime::Value> {
        // The heap is looked up when the script calls the function, not when the module is built,
        // so the count is that of the running script.
        return runtime::NewInt(static_cast<int64_t>(runtime::Heap::Current()->Count()));
      }));
  registry->RegisterModule(module);
  Register(*registry);
  TempDir dir;
  const fs::path file = dir.path / "t.tavik";
  std::ofstream(file) << "package t\nuse out, rec, kovra\n$db = rec.db\n" << body;
  std::string out = interp::testing::RunScriptFile(file, registry.get(), dir.path);
  // Made outside any run, so no run's clean-up breaks the object's cycle through its methods.
  conn_value.AsInstance()->Methods.clear();
  return out;
}

// Writes a parameter so that a test can compare it as text. Strings get quotes, which keeps the
// text '7' apart from the number 7, while signed and unsigned integers print alike. Byte strings
// and instants show only their kind, so their contents are not compared through this.
std::string Text(const kovra::Param& p) {
  struct V {
    std::string operator()(std::monostate) const { return "null"; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(uint64_t u) const { return std::to_string(u); }
    std::string operator()(double d) const { return std::to_string(d); }
    std::string operator()(const std::string& s) const { return "'" + s + "'"; }
    std::string operator()(const std::vector<uint8_t>&) const { return "bytes"; }
    std::string operator()(const kovra::catalog::Instant&) const { return "instant"; }
  };
  // std::visit needs a callable overload for each alternative, so a new parameter type that
  // converts to none of the above stops the build here.
  return std::visit(V{}, p);
}

// The remembered-login digest is SHA-256 over salt, user, a zero byte and the password: the zero
// keeps ("ab", "c") apart from ("a", "bc"), and any changed byte changes the digest.
TEST(KovraLogin, DigestCoversSaltUserAndPassword) {
  std::array<uint8_t, 16> salt{};
  // Gives 1, 8, 15 and so on up to 106. The bytes all differ, so a digest that dropped or
  // reordered some of the salt would not match the reference.
  for (size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<uint8_t>(i * 7 + 1);
  const auto reference = [&](std::string_view user, std::string_view pass) {
    std::string all(reinterpret_cast<const char*>(salt.data()), salt.size());
    all += user;
    // Added as a character: appending the literal "\0" with += would stop at its zero and add
    // nothing, and ("ab", "c") would then hash the same bytes as ("a", "bc").
    all.push_back('\0');
    all += pass;
    return tavik::crypto::Sha256Of(all);
  };
  // The pair of empty texts leaves 17 bytes to hash, the 16 of the salt and the separator.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"root", "first-password"}, {"ab", "c"}, {"a", "bc"}, {"", ""}, {"root", ""}};
  for (const auto& [user, pass] : cases) {
    EXPECT_EQ(LoginDigest(salt, user, pass), reference(user, pass)) << user << "/" << pass;
  }
  EXPECT_NE(LoginDigest(salt, "ab", "c"), LoginDigest(salt, "a", "bc"));
  auto other = salt;
  // Flips one bit of the last salt byte, 106 to 107, so a digest that read only the front of the
  // salt would be caught.
  other[15] ^= 1;
  EXPECT_NE(LoginDigest(salt, "root", "x"), LoginDigest(other, "root", "x"));
}

// A chain sends nothing until its last call, and then one statement. Values given to where, update
// and inserts leave the text and become $1, $2 and so on in the order they are met: {id: {in: [1,
// 2, 3]}} gives in: [$1, $2, $3] with parameters 1 2 3. Names, limits and offsets stay in the
// text, names with their quotes and backslashes escaped.
TEST(KovraBuilder, SendsOneStatementWithNumberedParameters) {
  struct Case {
    const char* chain;
    const char* sent;
    const char* params;
  };
  // Some rows pin less obvious rules. A null is a numbered parameter like other values. count()
  // sends the same text as get(). fetch_one() and to_object() append limit(1) even after an
  // earlier limit(10). The direction 'DESC' is sent in lower case, and the argument of get(5)
  // leaves no trace in the statement.
  const Case cases[] = {
      {"$db.from('users').where({age: {gte: 18}}).order({name: 'desc'}).limit(10).get()",
       "from('users').where({'age': {'gte': $1}}).order({'name': 'desc'}).limit(10).get();", "18"},
      {"$db.from('users').where({id: {in: [1, 2, 3]}}).count()",
       "from('users').where({'id': {'in': [$1, $2, $3]}}).get();", "1 2 3"},
      {"$db.from('users').fields('id', 'name', kovra.format('created', 'DD.MM.YYYY')).fetch_one()",
       "from('users').fields('id', 'name', FORMAT('created', 'DD.MM.YYYY')).limit(1).get();", ""},
      {"$db.from('users').where({email: 'a@b'}).update({name: 'N'})",
       "from('users').where({'email': $1}).update({'name': $2}).get();", "'a@b' 'N'"},
      {"$db.from('users').insert_many([{name: 'a', age: 1}, {name: 'b', age: null}])",
       "from('users').insert_many([{'name': $1, 'age': $2}, {'name': $3, 'age': $4}]).get();",
       "'a' 1 'b' null"},
      {"$db.from('logs').all().delete()", "from('logs').all().delete().get();", ""},
      {"$db.from('users').where({a: 1, b: 2}).where({c: true}).limit(10).fetch_one()",
       "from('users').where({'a': $1, 'b': $2}).where({'c': $3}).limit(10).limit(1).get();",
       "1 2 true"},
      {"$db.from(\"O'Brien\", 'a\\\\b').where({\"it's\": 'x'}).fields(['*']).order({k: "
       "'DESC'}).to_object()",
       "from('O\\'Brien', 'a\\\\b').where({'it\\'s': $1}).fields('*').order({'k': 'desc'}).limit(1)"
       ".get();",
       "'x'"},
      {"$db.from('u').offset(0).limit(0).get(5)", "from('u').offset(0).limit(0).get();", ""},
      {"$db.from('u').where({id: 7}).update({\"''x\\\\\": 2})",
       "from('u').where({'id': $1}).update({'\\'\\'x\\\\': $2}).get();", "7 2"},
  };
  for (const Case& c : cases) {
    auto rec = std::make_shared<Recorder>();
    const std::string out = RunWith(rec, std::string(c.chain) + "\n");
    SCOPED_TRACE(c.chain);
    EXPECT_EQ(out, "");
    // Fatal, because the lines below index the first entry, which does not exist when the script
    // sent nothing.
    ASSERT_EQ(rec->sent.size(), 1u);
    EXPECT_EQ(rec->sent[0], c.sent);
    std::string params;
    // Joins the parameters with single spaces, so an insert of two rows reads 'a' 1 'b' null.
    for (const auto& p : rec->params[0]) params += (params.empty() ? "" : " ") + Text(p);
    EXPECT_EQ(params, c.params);
  }
}

// A step returns a new query and leaves the one it was called on alone, so $base can be branched
// repeatedly. The third statement proves it: it shows neither the order of the first branch nor
// the second condition of the other.
TEST(KovraBuilder, StepsLeaveTheReceiverUnchanged) {
  auto rec = std::make_shared<Recorder>();
  EXPECT_EQ(RunWith(rec, R"(
$base = $db.from('users').where({a: 1})
$base.order({a: 'asc'}).get()
$base.where({b: 2}).get()
$base.get()
)"),
            "");
  ASSERT_EQ(rec->sent.size(), 3u);
  EXPECT_EQ(rec->sent[0], "from('users').where({'a': $1}).order({'a': 'asc'}).get();");
  EXPECT_EQ(rec->sent[1], "from('users').where({'a': $1}).where({'b': $2}).get();");
  EXPECT_EQ(rec->sent[2], "from('users').where({'a': $1}).get();");
  // The parameter list must branch too: the second query added $2 for b, and sharing that list
  // would leave two parameters here beside a text that mentions only $1.
  EXPECT_EQ(rec->params[2].size(), 1u);
}

// Each call runs in its own try, so one refusal does not hide the next, and the messages appear in
// list order. In where, one level of nesting is read as operators, so {a: {b: {c: 1}}} is refused
// at 'b'; an insert takes plain values, so {a: {b: 1}} is refused at 'a'. Items of insert_many are
// counted from 1 in the message.
TEST(KovraBuilder, RefusesBadArgumentsBeforeSending) {
  auto rec = std::make_shared<Recorder>();
  EXPECT_EQ(RunWith(rec, R"(
$q = $db.from('users')
for $f in [func() return $q.where({ids: [1, 2]}) end func,
           func() return $q.where({a: {b: {c: 1}}}) end func,
           func() return $q.insert_one({a: {b: 1}}) end func,
           func() return $q.insert_one({a: [1]}) end func,
           func() return $q.fields() end func,
           func() return $q.fields(`<b>`) end func,
           func() return $q.fields($q) end func,
           func() return $q.order({a: 'up'}) end func,
           func() return $q.limit(-1) end func,
           func() return $q.offset(1.5) end func,
           func() return $q.insert_many([]) end func,
           func() return $q.insert_many([{a: 1}, 'x']) end func,
           func() return $q.delete(1) end func]
    try
        $f()
    catch ($e)
        out($e.message)
    end try
end for
)"),
            "kovra.where: 'ids' alaninin degeri dizi olamaz (liste icin {in: [...]})\n"
            "kovra.where: 'b' alaninin degeri nesne olamaz\n"
            "kovra.insert_one: 'a' alaninin degeri nesne olamaz\n"
            "kovra.insert_one: 'a' alaninin degeri dizi olamaz (liste icin {in: [...]})\n"
            "kovra.fields en az bir alan bekler: fields('id', 'name') ya da fields('*')\n"
            "kovra.fields alan adi (metin) bekler, text verildi\n"
            "kovra.fields alan adi bekler, kovra_query verildi\n"
            "kovra.order: 'a' icin yon 'asc' ya da 'desc' olmalidir\n"
            "kovra.limit negatif olamaz\n"
            "kovra.offset icin 1. parametre tamsayi olmalidir, float64 verildi\n"
            "kovra.insert_many bos olmayan bir nesne dizisi bekler\n"
            "kovra.insert_many: 2. oge nesne olmalidir, string verildi\n"
            "kovra.delete 0 parametre bekler, 1 verildi\n");
  // Several of the calls, such as insert_one and delete, would have sent a statement had their
  // arguments been accepted, so an empty record shows that checking comes first.
  EXPECT_TRUE(rec->sent.empty());
}

TEST(KovraResult, RowsCellsAndJSON) {
  auto rec = std::make_shared<Recorder>();
  rec->answer.Columns = {"id", "big", "note", "d"};
  rec->answer.Rows = {{"1", "18446744073709551615", "</script>&\u2028", "null"},
                      {"2", "3", "x", "2024-01-01"}};
  // The typed rows are one cell shorter than the columns, so `d` is taken from the texts in Rows:
  // the text null becomes a null value, while 2024-01-01 stays a string.
  rec->answer.Values = {
      {int64_t{1}, uint64_t{18446744073709551615u}, std::string("</script>&\u2028")},
      {int64_t{2}, uint64_t{3}, std::string("x")}};
  // Differs from the two rows on purpose, so that the script's `affected` and `length` cannot be
  // taken from the same place unnoticed.
  rec->answer.RowsAffected = 0;
  rec->answer.Message = "2 rows";
  // Writing 99 through first() shows up in to_array() and to_json(), since they hand out the same
  // row object. The later fetch_one() still has id 1, as a new result builds its own rows.
  // to_array($list) appends, so [0] grows to three items and $list[2] is the second row. In JSON
  // the largest unsigned value is written as a string while 3 in the same column stays a number.
  EXPECT_EQ(RunWith(rec, R"(
$r = $db.query('from(1)', 'a', [2, 3])
out($r.columns, $r.length, $r.affected, $r.message)
$r.first().id = 99
out($r.to_array()[0].id, $r.commit().length)
out($r.to_json())
$list = [0]
$r.to_array($list)
out($list[0], $list[2].id)
out($db.from('u').fetch_one().to_json())
)"),
            "[\"id\", \"big\", \"note\", \"d\"] 2 0 2 rows\n"
            "99 2\n"
            "[{\"id\":99,\"big\":\"18446744073709551615\",\"note\":\"\\u003c/script\\u003e\\u0026"
            "\\u2028\",\"d\":null},{\"id\":2,\"big\":3,\"note\":\"x\",\"d\":\"2024-01-01\"}]\n"
            "0 2\n"
            "{\"id\":1,\"big\":\"18446744073709551615\",\"note\":\"\\u003c/script\\u003e\\u0026"
            "\\u2028\",\"d\":null}\n");
  ASSERT_FALSE(rec->params.empty());
  // The array argument is spread out: 'a' and [2, 3] become three parameters, not two.
  EXPECT_EQ(rec->params[0].size(), 3u);
}

// Two readings of one answer: the same rows, keys, value types and texts.
void ExpectSameRows(const std::vector<runtime::Value>& got,
                    const std::vector<runtime::Value>& want) {
  // A fatal check leaves only this helper, not the calling test. The sizes must agree before the
  // loop indexes both lists with one counter.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    const runtime::Object* g = got[i].AsObject();
    const runtime::Object* w = want[i].AsObject();
    ASSERT_TRUE(g && w);
    ASSERT_EQ(g->Keys(), w->Keys()) << "row " << i;
    EXPECT_EQ(g->MayHideMembers(), w->MayHideMembers()) << "row " << i;
    for (size_t k = 0; k < g->Len(); ++k) {
      const runtime::Value& a = g->Entries()[k].second;
      const runtime::Value& b = w->Entries()[k].second;
      // Type and text are compared separately, because the number 1 and the string 1 can look the
      // same when displayed.
      EXPECT_EQ(a.Type().String(), b.Type().String()) << "row " << i << " cell " << k;
      EXPECT_EQ(a.Display(), b.Display()) << "row " << i << " cell " << k;
    }
    // What a script prints and what to_json writes: keys in order with their values.
    EXPECT_EQ(got[i].Display(), want[i].Display()) << "row " << i;
    std::string got_json, want_json;
    ASSERT_TRUE(stdlib::EncodeJSON(token::Position{}, got_json, got[i]).ok());
    ASSERT_TRUE(stdlib::EncodeJSON(token::Position{}, want_json, want[i]).ok());
    EXPECT_EQ(got_json, want_json) << "row " << i;
  }
}

// Packed answers read into the same rows as the same cells given one by one as typed values:
// every kind of cell (unsigned past the signed range too), repeated texts, repeated column
// names and widths that differ from the column count. Seeds are fixed.
TEST(KovraResult, PackedRowsAgreeWithTypedRows) {
  const std::vector<std::string> names = {"id", "topic", "body", "length", "", "id", "x"};
  // "a" is listed twice to make the same text in neighbouring rows more likely, which is where a
  // packed reader may share a value.
  const std::vector<std::string> texts = {"", "a", "a", "same text here", "2026-12-16T00:00:00Z"};
  for (uint32_t seed = 1; seed <= 200; ++seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937_64 rng(seed);
    kovra::StatementResult packed;
    // Three times in four the rows are as wide as the column list; otherwise the width is drawn on
    // its own. With 5 columns and width 3 two columns have no cell, with 2 columns and width 6
    // four cells have no column, and both readers must treat these alike.
    const size_t columns = rng() % 7, width = rng() % 4 ? columns : rng() % 7;
    for (size_t j = 0; j < columns; ++j) packed.Columns.push_back(names[rng() % names.size()]);
    // The loop below adds exactly this many cells before it ends a row. With width 0 no cells are
    // added, so only the EndRow calls tell how many rows there are.
    packed.Cells.SetWidth(width);
    const size_t nrows = 1 + rng() % 6;
    for (size_t i = 0; i < nrows; ++i) {
      for (size_t j = 0; j < width; ++j) {
        switch (rng() % 7) {
          case 0:
            packed.Cells.AddNull();
            break;
          case 1:
            packed.Cells.Add(rng() % 2 == 0);
            break;
          case 2:
            // Shifting by 0 to 63 bits spreads the values over all sizes, where plain random
            // numbers would nearly all be huge. The shift keeps the sign, so a shift of 63 gives 0
            // or -1.
            packed.Cells.Add(static_cast<int64_t>(rng()) >> (rng() % 64));
            break;
          case 3:
            // Unsigned numbers shifted by 0 can lie above the signed range, which must survive the
            // packing unchanged.
            packed.Cells.Add(static_cast<uint64_t>(rng() >> (rng() % 64)));
            break;
          case 4:
            // Eighths from -125 to 124.875, which a double holds exactly, so no rounding can blur
            // the comparison.
            packed.Cells.Add(static_cast<double>(static_cast<int64_t>(rng() % 2000) - 1000) / 8);
            break;
          default:
            // Takes the two remaining draws out of seven, so texts come up twice as often as
            // another kind.
            packed.Cells.Add(std::string_view(texts[rng() % texts.size()]));
        }
      }
      packed.Cells.EndRow();
    }
    kovra::StatementResult typed;
    typed.Columns = packed.Columns;
    // Unpacked from the very cells built above, so the two answers differ in form only, and a
    // difference in the rows comes from how they are read.
    typed.Values = packed.Cells.Unpack();
    ExpectSameRows(ResultRows(packed), ResultRows(typed));
  }
}

// A packed answer's rows: a text that repeats the row above's in its column shares that
// value; every row still reads exactly its own cells, whatever repeats where.
TEST(KovraResult, PackedRowsReadTheirOwnCellsWhenTextsRepeat) {
  struct Row {
    int64_t id;
    std::optional<std::string> at;
    std::string note;
  };
  // Each row tempts a wrong reuse. The second repeats both texts. The third has texts of the same
  // length that differ in the last character only. The fourth puts the text of `at` from the row
  // above into `note`, beside a null. The fifth brings back the `at` from before that null. The
  // sixth has empty texts, which must not turn into nulls.
  const std::vector<Row> rows = {
      {1, "2026-12-16T00:00:00Z", "a note long enough to be shared"},
      {2, "2026-12-16T00:00:00Z", "a note long enough to be shared"},
      {3, "2026-12-16T00:00:01Z", "a note long enough to be sharex"},
      {4, std::nullopt, "2026-12-16T00:00:01Z"},
      {5, "2026-12-16T00:00:01Z", "short"},
      {6, "", ""},
  };
  kovra::StatementResult r;
  r.Columns = {"id", "at", "note"};
  r.Cells.SetWidth(3);
  for (const Row& row : rows) {
    r.Cells.Add(row.id);
    row.at ? r.Cells.Add(std::string_view(*row.at)) : r.Cells.AddNull();
    r.Cells.Add(std::string_view(row.note));
    r.Cells.EndRow();
  }
  const std::vector<runtime::Value> got = ResultRows(r);
  ASSERT_EQ(got.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const runtime::Object* obj = got[i].AsObject();
    ASSERT_NE(obj, nullptr);
    ASSERT_EQ(obj->Len(), 3u);
    EXPECT_EQ(obj->Get("id")->int_value(), rows[i].id);
    if (rows[i].at) {
      EXPECT_EQ(obj->Get("at")->text(), *rows[i].at) << i;
    } else {
      EXPECT_TRUE(obj->Get("at")->is(runtime::ValueKind::Null)) << i;
    }
    EXPECT_EQ(obj->Get("note")->text(), rows[i].note) << i;
  }
}

// A result's rows are made when a method first reads them. Meanwhile the result may have been
// shared with other threads (kept by services.once) or its list frozen through a method kept in
// a frozen value: the rows made then are shared, or frozen, as rows made at once would be; and
// every method reads the same row objects.
TEST(KovraResult, RowsMadeOnFirstReadFollowTheirList) {
  stdlib::testing::FakeRun run;
  const runtime::Context ctx = run.Context();
  // Calls a result's method as a script would, with no arguments. A failing call is reported and
  // gives an empty value, so the checks that follow still have something to look at.
  auto call = [&](const runtime::Value& res, const char* method) {
    auto got = res.AsInstance()->Methods.at(method).AsNative()->Fn(ctx, {});
    EXPECT_TRUE(got.ok()) << method;
    return got.ok() ? *got : runtime::Value();
  };
  // Pass 0 leaves the result alone, pass 1 shares the whole result, and pass 2 freezes only the
  // method `first`, which reaches the row list through what it holds.
  for (int how = 0; how < 3; ++how) {
    SCOPED_TRACE(how);
    runtime::Heap heap;
    // Objects made from here on belong to this pass's heap. Declared after the heap, the scope
    // ends before the heap does.
    runtime::HeapScope scope(&heap);
    kovra::StatementResult r;
    r.Columns = {"id", "name"};
    r.Cells.SetWidth(2);
    for (int64_t id : {7, 8}) {
      r.Cells.Add(id);
      r.Cells.Add(std::string_view("n"));
      r.Cells.EndRow();
    }
    r.RowsAffected = 2;
    const runtime::Value res = NewResult(false, r);
    // The length is there before a method has been called, so reading it must not depend on the
    // rows having been made.
    EXPECT_EQ(res.AsInstance()->Fields->Get("length")->int_value(), 2);
    // Sharing and freezing have to happen before the first call below: that call makes the rows,
    // and the test is about rows made after their list has changed state.
    if (how == 1) runtime::ShareValue(res);
    if (how == 2) runtime::FreezeValue(res.AsInstance()->Methods.at("first"));
    const runtime::Value first = call(res, "first");
    const runtime::Object* row = first.AsObject();
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->Get("id")->int_value(), 7);
    // A frozen row counts as shared as well, so passes 1 and 2 both expect it, while Frozen is
    // expected in pass 2 alone.
    EXPECT_EQ(row->Shared(), how != 0);
    EXPECT_EQ(row->Frozen(), how == 2);
    const runtime::Value list = call(res, "to_array");
    const runtime::Array* all = list.AsArray();
    ASSERT_NE(all, nullptr);
    ASSERT_EQ(all->Items.size(), 2u);
    // Compares addresses, not contents: a second set of equal rows would lose a change a script
    // made through first().
    EXPECT_EQ(all->Items[0].AsObject(), row);
    EXPECT_EQ(all->Items[1].AsObject()->Shared(), how != 0);
    EXPECT_EQ(call(res, "to_object").AsObject(), row);
    // Broken at the end, as a run's clean-up would: the methods hold the list in a cycle.
    res.AsInstance()->Methods.clear();
  }
}

// Builder and connection methods wait unbound in their objects; over random scripts, what a
// script sees and what it sends are the same as with methods made at once: calls, methods read
// as values and called later or elsewhere, identity, display, wrong arguments, unknown names.
std::string BuilderScript(std::mt19937& rng) {
  constexpr const char* kObjects[] = {"$db", "$q", "$r", "$db.from('n')"};
  // Good steps are mixed with ones that must be refused, such as limit(-1), where(1) and the
  // unknown nope(), so that error messages are compared between the two paths too.
  constexpr const char* kSteps[] = {"where({a: 1})",
                                    "where({b: {in: [1, 2]}})",
                                    "order({a: 'desc'})",
                                    "limit(2)",
                                    "offset(1)",
                                    "fields('a', '*')",
                                    "all()",
                                    "limit(-1)",
                                    "where(1)",
                                    "nope()",
                                    "order({a: 'up'})",
                                    "fields()"};
  constexpr const char* kEnds[] = {
      "get()",       "count()",  "fetch_one()",    "to_array()",         "to_json()", "to_object()",
      "fetch_all()", "delete()", "update({a: 2})", "insert_one({a: 3})", "get(1)"};
  // Names of builder methods and of connection methods together, so that some reads ask an object
  // for a member that belongs to the other kind.
  constexpr const char* kWords[] = {"where", "limit",   "get",       "order",    "count",
                                    "from",  "schemas", "is_closed", "to_array", "credentials"};
  auto pick = [&](const auto& items) {
    return std::string(items[std::uniform_int_distribution<size_t>(0, std::size(items) - 1)(rng)]);
  };
  // Zero to two steps on $q or $r, for example $q.limit(2).all().
  auto chain = [&] {
    std::string c = rng() % 2 ? "$q" : "$r";
    for (int i = int(rng() % 3); i > 0; --i) c += "." + pick(kSteps);
    return c;
  };
  std::string s = "package lazy\nuse out, rec\n\n$db = rec.connect()\n$q = $db.from('n')\n";
  // $m holds a method from the start, so a step that calls it works even when no earlier step has
  // assigned one.
  s += "$r = $q.where({z: 0})\n$m = $q.limit\n";
  for (int i = 0; i < 24; ++i) {
    std::string step;
    switch (rng() % 9) {
      case 0:
      case 1:
        step = "out(" + chain() + "." + pick(kEnds) + ")";
        break;
      case 2:
        step = "$m = " + pick(kObjects) + "." + pick(kWords);
        break;
      case 3:
        // The number suits a method like limit and the text one like from; when $m holds something
        // else, the refusal itself is what gets compared.
        step = "out($m(" + std::string(rng() % 2 ? "3" : "'n'") + "))";
        break;
      case 4:
        step = "out($m == " + pick(kObjects) + "." + pick(kWords) + ", $q.get == $q.get, " +
               pick(kObjects) + ")";
        break;
      case 5:
        step = "$q = " + chain();
        break;
      case 6:
        // Here map makes the call, away from the object the method was read from, and the query it
        // returns must still be the one built on that object.
        step = "out([1, 2].map(" + pick(kObjects) + ".limit)[1].get())";
        break;
      case 7:
        step = "out($db.is_closed(), $db.schemas(), $db.query('from(1)').length)";
        break;
      default:
        step = "out(" + pick(kObjects) + "." + pick(kWords) + ")";
        break;
    }
    // Each step has its own try, so a refused one prints its message and the script goes on to the
    // next.
    s += "try\n    " + step + "\ncatch ($e)\n    out(\"caught: \" + $e.message)\nend try\n";
  }
  return s;
}

// Runs one script on the path chosen by `fast` and returns its output followed by a line for each
// statement sent, with its parameters. Comparing that one string therefore covers both what a
// script sees and what reaches the database.
std::string RunBuilderScript(bool fast, const fs::path& file) {
  auto rec = std::make_shared<Recorder>();
  rec->answer.Columns = {"a"};
  rec->answer.Values = {{int64_t{1}}, {std::string("x")}};
  rec->answer.RowsAffected = 2;
  auto registry = stdlib::Default();
  auto handle = std::make_shared<Handle>(Target{});
  handle->Adopt(rec);
  auto module = runtime::NewModule("rec");
  // The connection is made inside the run, as kovra.connect makes it.
  module->Members["connect"] = runtime::Value(
      runtime::NewNative("rec.connect", [handle](const runtime::Context&, runtime::Args) {
        return base::Result<runtime::Value>(NewConnection(handle));
      }));
  registry->RegisterModule(module);
  Register(*registry);
  std::string out = interp::testing::RunScriptFileWithFastPaths(fast, file, registry.get());
  for (size_t i = 0; i < rec->sent.size(); ++i) {
    out += "sent " + rec->sent[i];
    for (const auto& p : rec->params[i]) out += " " + Text(p);
    out += "\n";
  }
  return out;
}

// A read's rows made as the database hands them over (RowCollector) are the rows made from its
// packed answer (ResultRows): random schemas of every column type, rows with nulls, empty,
// long and repeated texts, and reads that stream, sort, filter, cut and project through CAST
// and FORMAT. Seeds are fixed; a failure names its seed and statement.
TEST(KovraResult, RowsHandedOverAgreeWithPackedRows) {
  // A column type as written in a schema, with a maker of values that fit it. `decl` is pasted
  // after "type: ", so it may bring further options along, as the decimal does with its precision
  // and scale.
  struct Type {
    std::string decl;
    std::function<kovra::Param(std::mt19937_64&)> value;
  };
  const std::string long_text(1500, 'x');
  const std::vector<std::string> texts = {"", "a", "a", "same text here", "şüğ <&>", long_text};
  auto pick_text = [&](std::mt19937_64& r) { return texts[r() % texts.size()]; };
  const std::vector<Type> types = {
      {"int64", [](auto& r) { return kovra::Param(int64_t(r()) >> (r() % 64)); }},
      {"int8", [](auto& r) { return kovra::Param(int64_t(r() % 256) - 128); }},
      {"uint64", [](auto& r) { return kovra::Param(uint64_t(r() >> (r() % 64))); }},
      {"float64", [](auto& r) { return kovra::Param(double(int64_t(r() % 2000) - 1000) / 8); }},
      {"decimal, precision: 12, scale: 2",
       [](auto& r) { return kovra::Param(std::to_string(r() % 10000) + ".25"); }},
      {"string, max_length: 2000", [&](auto& r) { return kovra::Param(pick_text(r)); }},
      {"text", [&](auto& r) { return kovra::Param(pick_text(r)); }},
      {"bool", [](auto& r) { return kovra::Param(r() % 2 == 0); }},
      {"datetime",
       [](auto& r) {
         return kovra::Param(kovra::catalog::Instant{int64_t(r() % 4000000000), 0, 0});
       }},
      {"datetime, format: 'dd.mm.yyyy hh:ii'",
       [](auto& r) {
         // The format of this field has no seconds, so the value is cut to a whole minute: 125 /
         // 60 * 60 is 120.
         return kovra::Param(kovra::catalog::Instant{int64_t(r() % 4000000000) / 60 * 60, 0, 0});
       }},
      {"date",
       [](auto& r) {
         // Multiples of 86400 seconds, so the instant falls on midnight and has no time of day to
         // lose in a date field.
         return kovra::Param(kovra::catalog::Instant{int64_t(r() % 40000) * 86400, 0, 0});
       }},
      {"timestamp",
       [](auto& r) {
         return kovra::Param(kovra::catalog::Instant{int64_t(r() % 4000000000), 0, 0});
       }},
      {"binary", [](auto& r) { return kovra::Param(std::vector<uint8_t>(r() % 5, uint8_t(r()))); }},
  };
  TempDir dir;
  auto db = OpenEmbedded({(dir.path / "a.kovc").string(), {}});
  ASSERT_TRUE(db.ok()) << db.error().Message();
  // The first login on a new file creates root. EmbeddedConn takes the user name as given and does
  // not log in itself, so this has to come before its first statement.
  auto login = (*db)->Login("root", "first-password", nullptr);
  ASSERT_TRUE(login.ok()) << login.error().Message();
  EmbeddedConn conn(*db, "root");
  for (uint32_t seed = 1; seed <= 30; ++seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937_64 rng(seed);
    // The seeds share one database, so each has a table of its own, t1 to t30.
    const std::string from = "from('t" + std::to_string(seed) + "')";
    // id first, then up to eight fields of random types, each nullable or not.
    const size_t nfields = 1 + rng() % 8;
    std::vector<const Type*> fields;
    std::vector<bool> nullable;
    std::string create = "create_schema('t" + std::to_string(seed) +
                         "').fields({id: {type: int64, primary_key: true}";
    for (size_t f = 0; f < nfields; ++f) {
      fields.push_back(&types[rng() % types.size()]);
      nullable.push_back(rng() % 2 == 0);
      create += ", f" + std::to_string(f) + ": {type: " + fields.back()->decl +
                (nullable.back() ? ", nullable: true" : "") + "}";
    }
    create += "}).commit()";
    auto made = conn.Exec({}, create, {}, kovra::Answers::kRows);
    ASSERT_FALSE(made.error) << create << ": " << made.error.Message();
    const size_t nrows = 1 + rng() % 70;
    std::vector<kovra::Param> params;
    std::string insert = from + ".insert_many([";
    for (size_t i = 0; i < nrows; ++i) {
      // Naming the alternative makes the id a signed integer parameter whatever type the loop
      // counter has.
      params.emplace_back(std::in_place_type<int64_t>, int64_t(i));
      // The parameter is added first, so the new size is its number, counted from 1. With two
      // fields the first row reads {id: $1, f0: $2, f1: $3} and the second starts at $4.
      insert += (i ? ", {id: $" : "{id: $") + std::to_string(params.size());
      for (size_t f = 0; f < nfields; ++f) {
        // About a quarter of the cells of a nullable field are null; the other fields get a value
        // each time.
        params.push_back(nullable[f] && rng() % 4 == 0 ? kovra::Param() : fields[f]->value(rng));
        insert += ", f" + std::to_string(f) + ": $" + std::to_string(params.size());
      }
      insert += "}";
    }
    insert += "]).commit()";
    auto in = conn.Exec({}, insert, params, kovra::Answers::kRows);
    ASSERT_FALSE(in.error) << insert << ": " << in.error.Message();
    for (int n = 0; n < 25; ++n) {
      std::string script = from;
      const size_t f = rng() % nfields;
      const std::string name = "f" + std::to_string(f);
      switch (rng() % 3) {
        case 0:
          break;
        case 1:
          // The chosen field and id are named here and come again through '*', so the answer has
          // repeated columns, which both ways of making rows must resolve alike.
          script += ".fields('" + name + "', 'id', CAST('" + name + "', 'id2'), '*')";
          break;
        default:
          // FORMAT with a date pattern is used only on fields that hold a moment: the prefix
          // covers date and both datetime forms, timestamp is matched by name, and the rest get a
          // plain projection.
          if (fields[f]->decl.starts_with("date") || fields[f]->decl == "timestamp") {
            script += ".fields(FORMAT('" + name + "', 'dd-mm-yyyy hh:ii:ss'), 'id')";
          } else {
            script += ".fields('id', '" + name + "')";
          }
      }
      if (rng() % 2) script += ".where({id: {gt: " + std::to_string(rng() % 20) + "}})";
      // The third draw has no case and leaves the read unsorted, so rows are also handed over in
      // the order the database finds them.
      switch (rng() % 3) {
        case 0:
          script += ".order({id: 'desc'})";
          break;
        case 1:
          script += ".order({" + name + ": 'asc'})";
          break;
      }
      if (rng() % 2) script += ".limit(" + std::to_string(rng() % 60) + ")";
      if (rng() % 3 == 0) script += ".offset(" + std::to_string(rng() % 10) + ")";
      script += ".get()";
      SCOPED_TRACE(script);
      // The script only reads, so running it a second time below sees the same table, and the two
      // answers can be compared row by row.
      auto packed = conn.Exec({}, script, {}, kovra::Answers::kPacked);
      ASSERT_FALSE(packed.error) << packed.error.Message();
      RowCollector collector;
      auto handed = conn.ExecRows({}, script, {}, collector);
      ASSERT_FALSE(handed.error) << handed.error.Message();
      const kovra::StatementResult& p = packed.results.at(0);
      const kovra::StatementResult& h = handed.results.at(0);
      EXPECT_EQ(h.Columns, p.Columns);
      EXPECT_EQ(h.RowsAffected, p.RowsAffected);
      EXPECT_EQ(h.Message, p.Message);
      // The rows went to the collector, so the result itself must hold none in any of its three
      // forms; otherwise they would have been delivered twice.
      EXPECT_TRUE(h.Cells.Empty() && h.Rows.empty() && h.Values.empty());
      ExpectSameRows(collector.Take(h), ResultRows(p));
      // Stops at the first difference, so the log shows one seed and one statement instead of many
      // failures with the same cause.
      if (HasFailure()) return;
    }
  }
}

TEST(KovraBuilder, LazyMethodsActAsMethodsMadeAtOnce) {
  // The generator writes a script from a random source and the runner executes it on either path;
  // the helper compares the two returned strings.
  interp::testing::RandomScriptsPrintTheSameOnBothPaths("kovra_lazy", BuilderScript,
                                                         RunBuilderScript);
}

// AbsPath joins clean paths itself; over random paths it must give what the filesystem
// library's normal form gives.
TEST(KovraPaths, AbsPathMatchesTheLexicalNormalForm) {
  auto reference = [](std::string_view cwd, std::string_view path) {
    fs::path p(path);
    if (p.is_relative()) p = fs::path(cwd) / p;
    // The normal form can keep a trailing slash: /a/b/.. becomes /a/. The loop below strips it but
    // stops at one character, so the root stays "/". For cwd /a/data and path ../x.y the result is
    // /a/x.y.
    std::string out = p.lexically_normal().string();
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
  };
  // The seed is new in each run, so the trace on the next line is what lets a failure be repeated.
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  // The empty part produces doubled slashes, and "..." is an ordinary name that must not be taken
  // for a step upwards.
  const std::vector<std::string> parts = {"a", "data", "app.kovc", ".", "..", "", "x.y", "..."};
  auto random_path = [&](bool may_be_absolute) {
    std::string out = may_be_absolute && rng() % 2 ? "/" : "";
    const int n = static_cast<int>(rng() % 5);
    for (int i = 0; i < n; ++i) {
      if (i > 0) out += '/';
      out += parts[rng() % parts.size()];
    }
    if (rng() % 8 == 0) out += '/';
    return out;
  };
  for (int i = 0; i < 20000; ++i) {
    // The working directory is made absolute, as the relative paths are resolved against it;
    // `path` may be either kind, or empty, which stands for the directory itself.
    const std::string cwd = "/" + random_path(false);
    const std::string path = random_path(true);
    ASSERT_EQ(AbsPath(cwd, path), reference(cwd, path)) << "cwd " << cwd << " path " << path;
  }
}

// A result's commit answers its own object, bound as each access reaches it: a loop of inserts
// in one run keeps no result alive (with the method bound to its object once, every result would
// stay in a cycle until the run ends).
TEST(KovraScript, ResultsOfALoopOfInsertsAreFreedAsTheyGo) {
  auto rec = std::make_shared<Recorder>();
  rec->answer.Columns = {"id"};
  rec->answer.Values = {{int64_t{7}}};
  rec->answer.RowsAffected = 1;
  // The first 20 inserts let objects that are made once settle before the count is taken. If the
  // loop kept its results, the 2000 that follow would show in the difference, which must be 0. The
  // end checks the other side: a method taken from a result keeps that result usable after the
  // last variable holding it is set to null.
  EXPECT_EQ(RunWith(rec, R"(
func insert($n)
    $i = 0
    $same = null
    while $i < $n
        $r = $db.from('notes').insert_one({topic: 'a', body: 'b'})
        $same = $r.commit()
        $commit = $r.commit
        $i = $i + 1
    end while
    return $same
end func
$r = insert(20)
$before = rec.live()
insert(2000)
out(rec.live() - $before)
out($r.commit().affected, $r.commit().first().id, $r.commit() == $r, $r.commit == $r.commit)
$c = $r.commit
$r = null
out($c().affected)
)"),
            "0\n1 7 true true\n1\n");
}

TEST(KovraRun, DatabaseErrorsBecomeKindsWithOnePrefix) {
  struct Case {
    base::Error error;
    const char* shown;
  };
  // The code becomes the kind, so unique_violation is seen as UniqueViolation, and the
  // closed-database error shows the general KovraError. The prefix is added only where it is
  // absent: "kovra: duplicate" keeps its one, "bad" becomes "kovra: bad".
  const Case cases[] = {
      {kovra::errcode::Wrap("unique_violation", base::Error("kovra: duplicate")),
       "UniqueViolation kovra: duplicate"},
      {kovra::errcode::Wrap("not_found", base::Error("no such row")),
       "NotFound kovra: no such row"},
      {kovra::errcode::Wrap("check_failed", base::Error("bad")), "CheckFailed kovra: bad"},
      {kovra::errcode::Wrap("permission_denied", base::Error("no")), "PermissionDenied kovra: no"},
      {kovra::errcode::Wrap("schema_exists", base::Error("dup")), "SchemaExists kovra: dup"},
      {kovra::ErrClosed, "KovraError kovra: veritabani kapali"},
  };
  for (const Case& c : cases) {
    auto rec = std::make_shared<Recorder>();
    rec->error = c.error;
    EXPECT_EQ(RunWith(rec, R"(
try
    $db.query('x')
catch ($e)
    out($e.type, $e.message)
end try
)"),
              std::string(c.shown) + "\n");
  }
}

// The connection answers normally until close(). After that a query fails with the connection's
// own message, which a script can catch, and is_closed() turns true.
TEST(KovraConnection, CloseRefusesQueriesOnThisObjectOnly) {
  auto rec = std::make_shared<Recorder>();
  EXPECT_EQ(RunWith(rec, R"(
out($db.schemas(), $db.is_closed())
$db.close()
try
    $db.query('x')
catch ($e)
    out($e.message, $db.is_closed())
end try
)"),
            "[\"users\"] false\nkovra baglantisi kapali true\n");
}

// Logins against a real embedded database.
TEST(KovraCache, LoginsAreRememberedAndCloseKovraEmptiesTheCache) {
  TempDir dir;
  const std::string path = (dir.path / "db" / "app.kovc").string();
  auto db = OpenEmbedded({path, {}});
  ASSERT_TRUE(db.ok()) << db.error().Message();
  auto again = OpenEmbedded({path, {}});
  ASSERT_TRUE(again.ok());
  // Opening the same path again gives the same object, not a second one on the same file, which is
  // why the cache still counts one.
  EXPECT_EQ(db->get(), again->get());
  EXPECT_EQ(CachedDatabases(), 1u);
  // The directory did not exist before: opening made it, with access for its owner only.
  EXPECT_EQ(fs::status(dir.path / "db").permissions() & fs::perms::all, fs::perms::owner_all);

  bool created = false;
  auto st = (*db)->Login("ali", "first-password", &created);
  // Until a first user exists only root may log in, since that login creates root with the
  // password given. The refusal still counts as a verification below.
  EXPECT_EQ(st.error().Message(),
            "veritabaninda henuz kullanici yok; ilk baglanti root ile yapilir (root bu parolayla "
            "olusur)");
  auto root = (*db)->Login("root", "first-password", &created);
  ASSERT_TRUE(root.ok()) << root.error().Message();
  EXPECT_TRUE(created);
  // Reset, since the login above set it to true and the check after the repeat would otherwise
  // read that old value.
  created = false;
  ASSERT_TRUE((*db)->Login("root", "first-password", &created).ok());
  EXPECT_FALSE(created);
  EXPECT_EQ((*db)->Verifications(), 2);  // the refused and the first; the repeat from memory
  EXPECT_EQ((*db)->Login("root", "wrong", nullptr).error().Message(),
            "kullanici adi ya da parola yanlis");
  // A wrong password matches no remembered login, so it goes through the full check and raises the
  // count from 2 to 3.
  EXPECT_EQ((*db)->Verifications(), 3);

  CloseKovra();
  EXPECT_EQ(CachedDatabases(), 0u);
  // The closed database is no longer locked: it opens again, fresh.
  auto reopened = OpenEmbedded({path, {}});
  ASSERT_TRUE(reopened.ok()) << reopened.error().Message();
  // `db` still holds the closed object, so its memory cannot be reused and different addresses
  // really mean different databases.
  EXPECT_NE(reopened->get(), db->get());
  EXPECT_TRUE((*reopened)->Login("root", "first-password", nullptr).ok());
  // The reopened database starts with a count of its own and remembers no logins, so even a
  // password that passed before is verified once.
  EXPECT_EQ((*reopened)->Verifications(), 1);
}

// Threads that keep connecting find the one open database, and after CloseKovra the one
// opened again: none goes on with the closed database.
TEST(KovraCache, EveryThreadFindsTheDatabaseOpenNow) {
  TempDir dir;
  const std::string path = (dir.path / "app.kovc").string();
  constexpr size_t kThreads = 4;
  // Each thread writes only the slot with its own index, so no lock is needed, and the main thread
  // reads the slots after the threads have been joined.
  std::vector<EmbeddedDB*> first(kThreads), second(kThreads);
  auto close = []() noexcept { CloseKovra(); };
  // The barrier waits for the four threads and the main one. Its completion step runs once, after
  // the last arrival and before anyone is released, so the close falls between all the first opens
  // and all the second ones. The step must be noexcept for std::barrier to accept it.
  std::barrier<decltype(close)> closed_now(kThreads + 1, close);
  {
    // The inner scope makes the threads join at its closing brace, before the comparisons below
    // read what they wrote.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        // Every thread reaches the barrier, whatever fails.
        const auto open = [&] {
          auto db = OpenEmbedded({path, {}});
          EXPECT_TRUE(db.ok()) << db.error().Message();
          return db.ok() ? db->get() : nullptr;
        };
        for (int n = 0; n < 3; ++n) {
          EmbeddedDB* db = open();
          if (n > 0) {
            EXPECT_EQ(db, first[i]);
          }
          first[i] = db;
        }
        closed_now.arrive_and_wait();
        second[i] = open();
      });
    }
    closed_now.arrive_and_wait();
  }
  for (size_t i = 0; i < kThreads; ++i) {
    EXPECT_EQ(first[i], first[0]);
    EXPECT_EQ(second[i], second[0]);
  }
  EXPECT_NE(first[0], nullptr);
  EXPECT_NE(first[0], second[0]);
  EXPECT_EQ(CachedDatabases(), 1u);
}

// A remembered login holds only while the user's stored hash is the one it passed against.
TEST(KovraCache, ChangedOrDroppedUsersAreVerifiedAgain) {
  TempDir dir;
  auto db = OpenEmbedded({(dir.path / "app.kovc").string(), {}});
  ASSERT_TRUE(db.ok()) << db.error().Message();
  kovra::DB& engine = (*db)->db();
  // Low hashing costs keep the many password checks of this test quick.
  engine.SetPasswordParams({.Memory = 64, .Time = 1, .Threads = 1});
  ASSERT_TRUE((*db)->Login("root", "old-password", nullptr).ok());
  // Users are made and changed on the engine directly, beneath the login memory, which can
  // therefore notice a change only by looking at the stored hash.
  ASSERT_TRUE(engine.CreateUser("ayse", "ayse-password").ok());
  ASSERT_TRUE((*db)->Login("ayse", "ayse-password", nullptr).ok());
  ASSERT_TRUE((*db)->Login("root", "old-password", nullptr).ok());
  const int64_t before = (*db)->Verifications();

  ASSERT_TRUE(engine.SetPassword("root", "new-password").ok());
  ASSERT_TRUE(engine.DropUser("ayse").ok());
  const std::string refused = "kullanici adi ya da parola yanlis";
  EXPECT_EQ((*db)->Login("root", "old-password", nullptr).error().Message(), refused);
  EXPECT_EQ((*db)->Login("ayse", "ayse-password", nullptr).error().Message(), refused);
  EXPECT_TRUE((*db)->Login("root", "new-password", nullptr).ok());
  EXPECT_TRUE((*db)->Login("root", "new-password", nullptr).ok());
  // The three are the refused old password, the refused dropped user and the first login with the
  // new password.
  EXPECT_EQ((*db)->Verifications(), before + 3);  // the repeat of the new password from memory

  // Set to the same text again, the password has a new stored hash: verified once more.
  ASSERT_TRUE(engine.SetPassword("root", "new-password").ok());
  EXPECT_TRUE((*db)->Login("root", "new-password", nullptr).ok());
  EXPECT_EQ((*db)->Verifications(), before + 4);
}

// A database still open at exit is closed by the cache's own destruction, after objects the
// engine uses may already be gone; the exit must stay clean and keep every commit. The child is
// this test's own process (ctest runs one test per process), so nothing of Kovra was made
// before the cache.
TEST(KovraCacheDeathTest, ExitWithAnOpenDatabaseIsCleanAndKeepsItsCommits) {
  TempDir dir;
  const std::string path = (dir.path / "app.kovc").string();
  // Only the cache holds the database when the process exits.
  auto work = [&path]() -> int {
    auto db = OpenEmbedded({path, {}});
    if (!db.ok()) return 2;
    (*db)->db().SetPasswordParams({.Memory = 64, .Time = 1, .Threads = 1});
    if (!(*db)->Login("root", "exit-password", nullptr).ok()) return 3;
    kovra::DB& engine = (*db)->db();
    const std::string create =
        "create_schema('notes').fields({id: {type: int64, primary_key: true}}).commit()";
    if (engine.Exec({}, create).error ||
        engine.Exec({}, "from('notes').insert_many([{id: 1}, {id: 2}])").error) {
      return 4;
    }
    return 0;
  };
  EXPECT_EXIT(std::exit(work()), ::testing::ExitedWithCode(0), "");
  // Back in the parent, the file is opened anew. That the login passes and both rows are found
  // shows that the user and the inserts were on disk when the child ended.
  auto db = OpenEmbedded({path, {}});
  ASSERT_TRUE(db.ok()) << db.error().Message();
  EXPECT_TRUE((*db)->Login("root", "exit-password", nullptr).ok());
  auto rows = (*db)->db().Exec({}, "from('notes').all()");
  ASSERT_FALSE(rows.error) << rows.error.Message();
  ASSERT_EQ(rows.results.size(), 1u);
  EXPECT_EQ(rows.results[0].Rows.size(), 2u);
}

TEST(KovraCache, OpenOnlyMakesNothingAndNamesThePath) {
  TempDir dir;
  const std::string path = (dir.path / "none" / "x.kovc").string();
  kovra::Options opt;
  // With this mode a missing file is an error, where the default would create both the file and
  // its directory.
  opt.Mode = kovra::storage::kOpenExisting;
  auto db = OpenEmbedded({path, opt});
  ASSERT_FALSE(db.ok());
  // Only the start is compared, as the reason after it comes from the layers below.
  EXPECT_TRUE(db.error().Message().starts_with("kovra: " + path + " acilamadi: "))
      << db.error().Message();
  EXPECT_FALSE(fs::exists(dir.path / "none"));
  // A failed opening leaves no entry behind in the cache.
  EXPECT_EQ(CachedDatabases(), 0u);
}

// The fixtures under testdata/kovra_scripts run through the built program, each in a fresh
// directory; output and error stream together must match the .out file.
TEST(KovraScripts, FixturesRunThroughTavik) {
  const fs::path src = fs::path(TAVIK_SOURCE_DIR) / "testdata" / "kovra_scripts";
  const fs::path tavik = fs::path(TAVIK_BINARY_DIR) / "tavik";
  ASSERT_TRUE(fs::exists(tavik)) << tavik;
  // Counts the fixtures, because a directory without scripts would otherwise let the test pass
  // without having run one.
  int seen = 0;
  for (const auto& entry : fs::directory_iterator(src)) {
    if (entry.path().extension() != ".tavik") continue;
    ++seen;
    SCOPED_TRACE(entry.path().filename().string());
    TempDir dir;
    fs::copy_file(entry.path(), dir.path / "main.tavik");
    // The command changes into the fresh directory first, so relative paths in a script resolve
    // there. 2>&1 sends errors into the same pipe, which keeps them in order with the output.
    const std::string cmd =
        "cd '" + dir.path.string() + "' && '" + tavik.string() + "' serve main.tavik 2>&1";
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::array<char, 4096> buf;
    for (size_t n; (n = fread(buf.data(), 1, buf.size(), p)) > 0;) out.append(buf.data(), n);
    pclose(p);
    // The directory name differs from run to run, so it is replaced by DIR before the comparison.
    // The search starts over each time and ends because DIR does not contain the path.
    for (size_t at; (at = out.find(dir.path.string())) != std::string::npos;) {
      out.replace(at, dir.path.string().size(), "DIR");
    }
    // The expected text lies beside the script under the same name. If that file does not exist
    // the stream gives nothing, and the script is then expected to print nothing.
    std::ifstream want_file(fs::path(entry.path()).replace_extension(".out"));
    std::stringstream want;
    want << want_file.rdbuf();
    EXPECT_EQ(out, want.str());
  }
  EXPECT_GT(seen, 0);
}

}  // namespace
}  // namespace tavik::kovraconn

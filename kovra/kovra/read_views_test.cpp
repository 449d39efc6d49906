// Reads whose rows go to the answer straight from the stored records (their texts viewed, not
// copied) against a model of the rows: long scans over many leaves, a cache small enough to
// evict pages mid-scan or none at all, an encrypted store, texts long enough to spill into
// overflow pages, absent fields read as their defaults, and a commit of another thread while a
// sink holds a row. Every answer form and a sink see the model's rows.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <random>
#include <span>
#include <thread>
#include <type_traits>

#include "base/format.h"
#include "kovra/keychain/keychain.h"
#include "kovra/kovra/db.h"
#include "kovra/kovra/keys_source.h"
#include "kovra/kovra/rows_testing.h"

namespace kovra {
namespace {
namespace fs = std::filesystem;
using tavik::base::Sprintf;

struct Case {
  std::string name;
  int64_t cache = 0;  // pages; below 0: none
  bool encrypted = false;
  size_t long_every = 0;  // every n-th body is longer than a page; 0: none
  bool partitioned = false;
};

// The model of one stored row, as the answer's cells.
std::vector<Cell> ModelRow(int64_t id, bool with_label, const std::string& body) {
  return {Cell(id),
          Cell("topic" + std::to_string(id % 13)),
          Cell(body),
          Cell(double(id) / 4),
          Cell(id % 3 == 0),
          Cell(uint64_t(id) * 1000003),
          id % 5 == 0 ? Cell() : Cell(std::string(1, char('a' + id % 26))),
          Cell(with_label ? "label" + std::to_string(id) : std::string("no label was given"))};
}

// The rows alike, or the first that differs.
testing::AssertionResult SameRows(const std::vector<std::vector<Cell>>& got,
                                  const std::vector<std::vector<Cell>>& want) {
  for (size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
    if (got[i] != want[i]) return testing::AssertionFailure() << "row " << i << " differs";
  }
  if (got.size() != want.size()) {
    return testing::AssertionFailure() << got.size() << " rows, want " << want.size();
  }
  return testing::AssertionSuccess();
}

void Stream(DB& db, const std::string& script, RowSink& sink) {
  auto run = db.Exec({}, script, {}, sink);
  EXPECT_FALSE(run.error) << script << ": " << run.error.Message();
}

// Copies each row's cells out while the call lasts, as a caller must.
struct Copy : RowSink {
  std::vector<std::vector<Cell>> rows;
  std::function<void()> each;  // run inside each row's call, before its cells are read
  void Start(const std::vector<std::string>&) override {}
  void Row(std::span<const CellView> cells) override {
    if (each) each();
    rows.push_back(OwnedCells(cells));
  }
};

TEST(ReadInPlace, RowsAgreeWithTheirModelWhereverTheRecordsLie) {
  const std::vector<Case> cases = {
      {"plain"},
      {"evicting cache", 8},
      {"no cache", -1},
      {"encrypted", 8, true},
      {"overflow texts", 8, false, 7},
      {"encrypted overflow texts", -1, true, 5},
      {"partitioned", 8, false, 11, true},
  };
  std::string tmpl = (fs::temp_directory_path() / "kovra-views-XXXXXX").string();
  const std::string dir = mkdtemp(tmpl.data());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    keychain::MemoryStore mem;
    KeychainOver<keychain::MemoryStore> kc(mem);
    Options o;
    o.CacheSize = c.cache;
    o.Keys = &kc;
    if (c.encrypted) o.Encrypt = Encryption::kKeychain;
    auto opened = DB::Open(dir + "/" + std::to_string(&c - cases.data()), o);
    ASSERT_TRUE(opened.ok()) << opened.error().Message();
    DB& db = **opened;
    std::string create =
        "create_schema('t').fields({id: {type: int64, primary_key: true}, topic: {type: string, "
        "max_length: 40}, body: {type: text}, score: {type: float64}, seen: {type: bool}, big: "
        "{type: uint64}, tag: {type: string, nullable: true}})";
    if (c.partitioned) create += ".set_partition({id: {period: 300}})";
    auto made = db.Exec({}, create + ".commit()");
    ASSERT_FALSE(made.error) << made.error.Message();

    std::mt19937 rng(7);
    const int64_t n = 1600;
    // The rows put in before the label field is added have no entry for it: they read as its
    // default.
    const int64_t unlabelled = 1300;
    std::vector<std::vector<Cell>> model;  // by id, ascending
    for (int64_t id = 1; id <= n; id += 100) {
      if (id == unlabelled + 1) {
        auto added = db.Exec({}, "alter_schema('t').add_field({label: {type: string, default: "
                                 "'no label was given'}}).commit()");
        ASSERT_FALSE(added.error) << added.error.Message();
      }
      std::string script = "from('t').insert_many([";
      std::vector<Param> params;
      for (int64_t i = id; i < id + 100 && i <= n; ++i) {
        const bool long_body = c.long_every && i % int64_t(c.long_every) == 0;
        std::string body(long_body ? 4500 + rng() % 9000 : rng() % 300, char('A' + i % 26));
        body += "#" + std::to_string(i);
        const bool with_label = i > unlabelled;
        model.push_back(ModelRow(i, with_label, body));
        params.push_back(body);
        params.emplace_back(std::in_place_type<double>, double(i) / 4);
        params.emplace_back(std::in_place_type<uint64_t>, uint64_t(i) * 1000003);
        script += Sprintf("%s{id: %d, topic: 'topic%d', body: $%d, score: $%d, seen: %s, "
                          "big: $%d, tag: %s%s}",
                          i == id ? "" : ", ", i, i % 13, params.size() - 2, params.size() - 1,
                          i % 3 == 0 ? "true" : "false", params.size(),
                          i % 5 == 0 ? "null" : "'" + std::string(1, char('a' + i % 26)) + "'",
                          with_label ? ", label: 'label" + std::to_string(i) + "'" : "");
      }
      auto put = db.Exec({}, script + "])", params);
      ASSERT_FALSE(put.error) << put.error.Message();
    }
    const std::vector<std::vector<Cell>> ascending = model;
    const std::vector<std::vector<Cell>> descending(model.rbegin(), model.rend());

    struct Read {
      std::string script;
      std::vector<std::vector<Cell>> want;
    };
    auto cut = [](const std::vector<std::vector<Cell>>& rows, size_t from, size_t count) {
      from = std::min(from, rows.size());
      count = std::min(count, rows.size() - from);
      return std::vector<std::vector<Cell>>(rows.begin() + from, rows.begin() + from + count);
    };
    const std::vector<Read> reads = {
        {"from('t').order({id: 'desc'}).limit(50)", cut(descending, 0, 50)},
        {"from('t').order({id: 'desc'})", descending},
        {"from('t').order({id: 'asc'}).offset(700).limit(400)", cut(ascending, 700, 400)},
        {"from('t').order({'t.id': 'asc'})", ascending},
    };
    for (const Read& r : reads) {
      SCOPED_TRACE(r.script);
      for (Answers form : {Answers::kRows, Answers::kValues, Answers::kPacked}) {
        auto got = db.Exec({}, r.script, {}, form);
        ASSERT_FALSE(got.error) << got.error.Message();
        const StatementResult& res = got.results.at(0);
        ASSERT_TRUE(SameRows(form == Answers::kPacked ? res.Cells.Unpack() : res.Values, r.want))
            << "form " << int(form);
      }
      Copy sink;
      Stream(db, r.script, sink);
      ASSERT_TRUE(SameRows(sink.rows, r.want)) << "sink";
    }

    // Another thread commits changes to the rows while a sink is inside a row: the read goes on
    // in its own snapshot, its views unharmed by the pages the commit wrote.
    Copy sink;
    int calls = 0;
    std::vector<std::future<RunOutcome>> writers;
    sink.each = [&] {
      if (++calls % 300 != 1) return;
      const int64_t from = n - calls;
      writers.push_back(std::async(std::launch::async, [&db, from, &c] {
        return db.Exec({}, Sprintf("from('t').where({id: {gte: %d}}).update({body: $1, topic: "
                                   "'changed'})",
                                   from),
                       {Param(std::string(c.long_every ? 6000 : 200, 'z'))});
      }));
      // A writer that waits for this reader cannot finish here: the row goes on either way.
      writers.back().wait_for(std::chrono::milliseconds(100));
    };
    Stream(db, "from('t').order({id: 'desc'})", sink);
    for (auto& w : writers) EXPECT_FALSE(w.get().error);
    ASSERT_TRUE(SameRows(sink.rows, descending)) << "sink with a commit between rows";
    ASSERT_TRUE(db.Close().ok());
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kovra

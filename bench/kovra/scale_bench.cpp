// Kovra at scale beside SQLite and LMDB, in one process on one core: the same rows of a notes
// table (id int64 primary key, topic indexed, slug unique, body, created) written and read
// through Kovra's statement API (DB::Exec), SQLite's prepared statements and LMDB's row-level
// calls. SQLite runs in WAL mode with synchronous=FULL, so each of its commits, like each of
// Kovra's, is one log append and one flush; SQLite with synchronous=NORMAL is shown apart and
// never compared. Page caches are the same size (4096 pages of 4096 bytes); LMDB maps its file.
//
// Kovra's reads answer with typed values, packed, as the script connector asks for them
// (--texts 1 asks for the display texts that the command line shows instead).
//
// The process keeps its heap as the tavik program does (same malloc settings, same operator
// new), since that is where Kovra's statements run.
//
// Every round runs every workload on every engine, rotating which engine goes first, and
// keeps each workload's Kovra / SQLite ratio; the report gives the medians of those per-round
// ratios (wall and thread CPU time), the load of the machine at each round, and the answers'
// digests, which must be byte-identical across engines (a mismatch is counted as an error).
//
//   bash bench/kovra/scale.sh             # builds, pins to one core, runs 5 rounds
//   build-bench/bench/kovra/kovra_scale_bench --rounds 3 --big 1000000
#include <lmdb.h>
#include <malloc.h>
#include <sqlite3.h>
#include <time.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "bench_dir.h"
#include "kovra/kovra/db.h"

namespace {

namespace fs = std::filesystem;
using kovra::Param;

// ---------------------------------------------------------------------------------------------
// Rows

constexpr int kTopics = 100;
// LmdbEngine counts rows against this constant, while the Kovra and SQLite statements spell out 50
// in their text, so changing it alone would make the answers differ.
constexpr int64_t kPageRows = 50;  // order ... limit 50
// ReadRound draws range starts below n - kRangeRows, so a table must hold more rows than this. The
// workload's label spells the number out and has to change with it.
constexpr int64_t kRangeRows = 10000;
constexpr int kCachePages = 4096;

// Mixes the bits of an id so that neighbouring ids get unrelated topics, slug suffixes and body
// lengths. It has no state, so the same id gives the same value in every run.
uint64_t Mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ull;
  return x ^ (x >> 33);
}

// The members stand in the order of the table's columns, which is also the order in which cells
// enter the digest. LmdbEngine stores created before the texts and restores this order in Emit.
struct Row {
  int64_t id = 0;
  std::string topic, slug, body;
  int64_t created = 0;
};

// Two digits cover the kTopics values 0 to 99, so 7 gives "topic-07" and every topic in the table
// is eight bytes long.
std::string Topic(int n) {
  char b[16];
  std::snprintf(b, sizeof b, "topic-%02d", n);
  return b;
}

// A row depends on its id alone. That lets ReadRound ask for the slug of a row by making the row
// again, and lets every engine be filled with the same bytes without keeping the rows in memory.
Row MakeRow(int64_t id) {
  const uint64_t h = Mix(uint64_t(id));
  Row r;
  r.id = id;
  r.topic = Topic(int(h % kTopics));
  char slug[40];
  // The id inside the slug is what makes it unique; the eight hex digits are the upper half of the
  // hash. The longest result, with a 20-character id, takes 30 characters and fits the buffer.
  std::snprintf(slug, sizeof slug, "n%lld-%08llx", static_cast<long long>(id),
                static_cast<unsigned long long>(h >> 32));
  r.slug = slug;
  static const std::string kWords =
      "lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod tempor incididunt "
      "ut labore et dolore magna aliqua ut enim ad minim veniam quis nostrud exercitation ";
  // The body is 60 to 139 characters long and starts 0 to 39 characters into the word list. Where
  // start plus length passes the end of the list, substr cuts the body short there.
  const size_t len = 60 + (h >> 8) % 80;
  const size_t from = (h >> 16) % 40;
  r.body = kWords.substr(from, len);
  r.created = 1700000000 + id * 37;
  return r;
}

// ---------------------------------------------------------------------------------------------
// Answers: a digest of every cell's text, so engines can be checked byte for byte.

struct Digest {
  // All engines start from this same value, so two digests agree when the same cells arrive in the
  // same order.
  uint64_t h = 1469598103934665603ull;
  uint64_t rows = 0;
  // Folds in the bytes one at a time, xor then multiply, as FNV-1a does. The closing 0x1f marks
  // the end of the cell: without it the cells "ab", "c" and "a", "bc" would give the same digest.
  void Text(std::string_view s) {
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
    h = (h ^ 0x1f) * 1099511628211ull;
  }
  // Integers enter as decimal text, which is what SQLite returns for an integer column read as
  // text, so typed and textual answers meet in one digest. An int64 needs at most 20 characters.
  void Int(int64_t v) {
    char b[24];
    auto [p, ec] = std::to_chars(b, b + sizeof b, v);
    Text(std::string_view(b, size_t(p - b)));
  }
  // A separator of its own keeps row ends apart from cell ends. The row count is compared too, and
  // is printed when answers differ.
  void EndRow() {
    h = (h ^ 0x1e) * 1099511628211ull;
    ++rows;
  }
  bool operator==(const Digest&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Engines

class Engine {
 public:
  virtual ~Engine() = default;
  virtual std::string Name() const = 0;
  // A fresh, empty database with the table and its indexes.
  virtual void Create(const std::string& dir) = 0;
  virtual void InsertMany(const std::vector<Row>& rows) = 0;  // one transaction
  virtual void InsertOne(const Row& row) = 0;                 // one durable commit
  // A read adds its rows to the digest it is given, so one digest can gather a whole workload of
  // calls. An id that is not there adds nothing.
  virtual void Lookup(int64_t id, Digest& d) = 0;
  virtual void Range(int64_t lo, int64_t hi, Digest& d) = 0;  // lo <= id < hi, by id
  virtual void Latest(Digest& d) = 0;                         // order by id desc limit 50
  virtual void TopicLatest(const std::string& topic, Digest& d) = 0;
  virtual void BySlug(const std::string& slug, Digest& d) = 0;
  virtual void UpdateRange(int64_t lo, int64_t hi, int64_t created) = 0;  // one transaction
  // May be called more than once: each engine returns at once when it holds no open database.
  // WriteRound relies on this, closing the engines itself before their destructors run.
  virtual void Close() = 0;
  // Bytes of every file of the database, or of its data files only (without its log, its
  // lock and shared-memory files).
  uint64_t DiskBytes(bool data_only = false) const {
    // Walks the directory that Create stored in dir_, so it works while the database is open and
    // also after Close.
    uint64_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir_)) {
      if (!e.is_regular_file()) continue;
      const std::string name = e.path().filename().string();
      // SQLite's "-wal" and "-shm" files fail the ".sqlite" suffix test and LMDB's lock.mdb is not
      // data.mdb, so each is left out of the data figure.
      if (data_only && !name.ends_with(".db") && !name.ends_with(".sqlite") && name != "data.mdb") {
        continue;
      }
      n += e.file_size();
    }
    return n;
  }

 protected:
  std::string dir_;
};

// --texts 1: Kovra's reads build display texts too (the command-line path).
bool g_texts = false;

// Ends the process through std::exit, which does not unwind the stack: engines held in local
// variables are not closed, and main does not reach the removal of its directory.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "scale_bench: %s\n", what.c_str());
  std::exit(1);
}

class KovraEngine final : public Engine {
 public:
  std::string Name() const override { return "kovra"; }
  void Create(const std::string& dir) override {
    dir_ = dir;
    kovra::Options o;
    o.CacheSize = kCachePages;
    auto db = kovra::DB::Open(dir + "/db", o);
    if (!db) Die(db.error().Message());
    db_ = std::move(*db);
    // The schema mirrors SQLite's table: a primary key, a plain index on topic and a unique one on
    // slug. All three engines thus maintain the same two secondary indexes on each insert.
    Must(
        "create_schema('n').fields({id: {type: int64, primary_key: true}, topic: {type: string, "
        "max_length: 40, index: true}, slug: {type: string, max_length: 80, index: {unique: "
        "true}}, body: {type: string, max_length: 2000}, created: {type: int64}}).commit()",
        {});
  }
  // Flattens the rows into one parameter list, five per row, in the order in which InsertText
  // numbers them. Both must change together if a column is added.
  void InsertMany(const std::vector<Row>& rows) override {
    std::vector<Param> params;
    params.reserve(rows.size() * 5);
    for (const Row& r : rows) {
      params.emplace_back(r.id);
      params.emplace_back(r.topic);
      params.emplace_back(r.slug);
      params.emplace_back(r.body);
      params.emplace_back(r.created);
    }
    Must(InsertText(rows.size()), params);
  }
  // The statement text of n rows, made once like SQLite's statement (values go as parameters).
  static const std::string& InsertText(size_t n) {
    // Keyed by row count, as the text depends on nothing else. Adding an entry to a std::map does
    // not move the others, so references handed out earlier stay valid.
    static std::map<size_t, std::string> texts;
    std::string& s = texts[n];
    if (!s.empty()) return s;
    s = "from('n').insert_many([";
    for (size_t i = 0; i < n; ++i) {
      // Parameters count from 1 across the whole statement: row 0 takes $1 to $5, row 1 has b = 5
      // and takes $6 to $10.
      const size_t b = 5 * i;
      s += i ? ", {" : "{";
      s += "'id': $" + std::to_string(b + 1) + ", 'topic': $" + std::to_string(b + 2) +
           ", 'slug': $" + std::to_string(b + 3) + ", 'body': $" + std::to_string(b + 4) +
           ", 'created': $" + std::to_string(b + 5) + "}";
    }
    s += "])";
    return s;
  }
  void InsertOne(const Row& r) override {
    Must("from('n').insert_one({'id': $1, 'topic': $2, 'slug': $3, 'body': $4, 'created': $5})",
         {Param(r.id), Param(r.topic), Param(r.slug), Param(r.body), Param(r.created)});
  }
  void Lookup(int64_t id, Digest& d) override { Read("from('n').where({'id': $1})", {id}, d); }
  void Range(int64_t lo, int64_t hi, Digest& d) override {
    Read("from('n').where({'id': {'gte': $1, 'lt': $2}})", {lo, hi}, d);
  }
  void Latest(Digest& d) override { Read("from('n').order({'id': 'desc'}).limit(50)", {}, d); }
  void TopicLatest(const std::string& topic, Digest& d) override {
    Read("from('n').where({'topic': $1}).order({'id': 'desc'}).limit(50)", {topic}, d);
  }
  void BySlug(const std::string& slug, Digest& d) override {
    Read("from('n').where({'slug': $1})", {slug}, d);
  }
  void UpdateRange(int64_t lo, int64_t hi, int64_t created) override {
    const int64_t n = Must("from('n').where({'id': {'gte': $1, 'lt': $2}}).update({'created': $3})",
                           {lo, hi, created});
    // Every id in the range must exist, or the count falls short and the run ends. Otherwise the
    // engines would be timed on different amounts of work.
    if (n != hi - lo) Die("kovra updated " + std::to_string(n) + " rows");
  }
  void Close() override {
    if (!db_) return;
    // Closes explicitly and checks the status, so that a failed close ends the run before the file
    // sizes are taken.
    if (auto st = db_->Close(); !st) Die(st.error().Message());
    db_.reset();
  }

 private:
  // Runs a statement that has to succeed and returns how many rows its last result affected. The
  // script is cut to 80 characters in the error, since the text of a 100,000-row insert runs to
  // megabytes.
  int64_t Must(std::string_view script, const std::vector<Param>& params) {
    auto out = db_->Exec({}, script, params);
    if (out.error) Die(std::string(script.substr(0, 80)) + ": " + out.error.Message());
    return out.results.back().RowsAffected;
  }
  // Rows as the script connector asks for them (typed values, packed), or with their display
  // texts.
  void Read(std::string_view script, const std::vector<Param>& params, Digest& d) {
    // Read once per call, it picks both the form asked of Exec and the loop that digests it. Both
    // loops feed the same cells in the same order, so the digest does not depend on --texts.
    const bool texts = g_texts;
    auto out =
        db_->Exec({}, script, params, texts ? kovra::Answers::kRows : kovra::Answers::kPacked);
    if (out.error) Die(std::string(script) + ": " + out.error.Message());
    const kovra::StatementResult& r = out.results.back();
    if (texts) {
      for (const auto& row : r.Rows) {
        for (const auto& cell : row) d.Text(cell);
        d.EndRow();
      }
      return;
    }
    for (size_t i = 0; i < r.Cells.RowCount(); ++i) {
      for (size_t c = 0; c < r.Cells.Width(); ++c) {
        const kovra::CellView cell = r.Cells.At(i, c);
        if (const auto* s = std::get_if<std::string_view>(&cell)) {
          d.Text(*s);
        } else if (const auto* n = std::get_if<int64_t>(&cell)) {
          d.Int(*n);
        } else {
          // The table has only string and int64 columns and each row fills them all, so any other
          // alternative in the variant means a wrong answer, and the run stops.
          Die("unexpected cell type");
        }
      }
      d.EndRow();
    }
  }
  std::unique_ptr<kovra::DB> db_;
};

class SqliteEngine final : public Engine {
 public:
  // The flag chooses both the synchronous level and the reported name. Report looks up "sqlite"
  // for the ratios and leaves "sqlite-normal" out of the answer check, so the names matter.
  explicit SqliteEngine(bool full) : full_(full) {}
  ~SqliteEngine() override { Close(); }
  std::string Name() const override { return full_ ? "sqlite" : "sqlite-normal"; }
  void Create(const std::string& dir) override {
    dir_ = dir;
    if (sqlite3_open((dir + "/db.sqlite").c_str(), &db_) != SQLITE_OK) Die("sqlite open");
    // The page size has to be set first: SQLite fixes it when the database is created and will not
    // change it once in WAL mode. A positive cache_size counts pages, which matches Kovra's
    // option.
    Exec(std::string("PRAGMA page_size=4096; PRAGMA journal_mode=WAL; PRAGMA synchronous=") +
         (full_ ? "FULL" : "NORMAL") + "; PRAGMA cache_size=" + std::to_string(kCachePages) +
         ";CREATE TABLE n(id INTEGER PRIMARY KEY, topic TEXT NOT NULL, slug TEXT NOT NULL "
         "UNIQUE, body TEXT NOT NULL, created INTEGER NOT NULL);"
         "CREATE INDEX n_topic ON n(topic)");
    // Statements are compiled against the schema, so they can be prepared only after the tables
    // exist. They are kept until Close, which leaves parsing out of the measured calls.
    insert_ = Prepare("INSERT INTO n VALUES(?,?,?,?,?)");
    lookup_ = Prepare("SELECT id, topic, slug, body, created FROM n WHERE id = ?");
    range_ = Prepare(
        "SELECT id, topic, slug, body, created FROM n WHERE id >= ? AND id < ? ORDER BY id");
    latest_ = Prepare("SELECT id, topic, slug, body, created FROM n ORDER BY id DESC LIMIT 50");
    // An index on topic alone is enough here: SQLite's index entries end with the rowid, which id
    // is an alias for, so the entries of one topic already lie in id order.
    topic_ = Prepare(
        "SELECT id, topic, slug, body, created FROM n WHERE topic = ? ORDER BY id DESC LIMIT 50");
    slug_ = Prepare("SELECT id, topic, slug, body, created FROM n WHERE slug = ?");
    update_ = Prepare("UPDATE n SET created = ? WHERE id >= ? AND id < ?");
  }
  void InsertMany(const std::vector<Row>& rows) override {
    // The explicit transaction makes all rows share one commit. Without it each Insert would
    // commit, and flush, by itself.
    Exec("BEGIN");
    for (const Row& r : rows) Insert(r);
    Exec("COMMIT");
  }
  // Outside a transaction SQLite commits each statement on its own, so this is one commit per row.
  void InsertOne(const Row& r) override { Insert(r); }
  void Lookup(int64_t id, Digest& d) override {
    sqlite3_bind_int64(lookup_, 1, id);
    Rows(lookup_, d);
  }
  void Range(int64_t lo, int64_t hi, Digest& d) override {
    sqlite3_bind_int64(range_, 1, lo);
    sqlite3_bind_int64(range_, 2, hi);
    Rows(range_, d);
  }
  void Latest(Digest& d) override { Rows(latest_, d); }
  void TopicLatest(const std::string& topic, Digest& d) override {
    // SQLITE_STATIC means SQLite does not copy the text, so the string must outlive the stepping
    // of the statement. It does, as Rows runs the statement to its end before this returns.
    sqlite3_bind_text(topic_, 1, topic.data(), int(topic.size()), SQLITE_STATIC);
    Rows(topic_, d);
  }
  void BySlug(const std::string& slug, Digest& d) override {
    sqlite3_bind_text(slug_, 1, slug.data(), int(slug.size()), SQLITE_STATIC);
    Rows(slug_, d);
  }
  void UpdateRange(int64_t lo, int64_t hi, int64_t created) override {
    Exec("BEGIN");
    // The placeholders follow the SQL text, where created comes first, and not the order of this
    // method's arguments.
    sqlite3_bind_int64(update_, 1, created);
    sqlite3_bind_int64(update_, 2, lo);
    sqlite3_bind_int64(update_, 3, hi);
    if (sqlite3_step(update_) != SQLITE_DONE) Die(sqlite3_errmsg(db_));
    sqlite3_reset(update_);
    if (sqlite3_changes(db_) != hi - lo) Die("sqlite updated too few rows");
    Exec("COMMIT");
  }
  void Close() override {
    if (!db_) return;
    // Statements go first because sqlite3_close refuses a connection that still has any.
    // Finalizing a null pointer does nothing, so a partly prepared engine can be closed too.
    for (sqlite3_stmt* st : {insert_, lookup_, range_, latest_, topic_, slug_, update_}) {
      sqlite3_finalize(st);
    }
    // Closing the last connection copies the WAL into the database and removes it, which is why
    // WriteRound measures the sizes again after this.
    if (sqlite3_close(db_) != SQLITE_OK) Die("sqlite close");
    db_ = nullptr;
  }

 private:
  void Exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      Die(std::string("sqlite: ") + (err ? err : "?"));
    }
  }
  sqlite3_stmt* Prepare(const char* sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK) Die(sqlite3_errmsg(db_));
    return st;
  }
  void Insert(const Row& r) {
    sqlite3_bind_int64(insert_, 1, r.id);
    sqlite3_bind_text(insert_, 2, r.topic.data(), int(r.topic.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert_, 3, r.slug.data(), int(r.slug.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert_, 4, r.body.data(), int(r.body.size()), SQLITE_STATIC);
    sqlite3_bind_int64(insert_, 5, r.created);
    if (sqlite3_step(insert_) != SQLITE_DONE) Die(sqlite3_errmsg(db_));
    // A statement has to be reset before it can take new values; binding to one that was stepped
    // and not reset fails with SQLITE_MISUSE.
    sqlite3_reset(insert_);
  }
  // Reads every cell as text, as Kovra's result carries it.
  void Rows(sqlite3_stmt* st, Digest& d) {
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      // Each SELECT names the same five columns in the same order, so one loop serves them all.
      for (int c = 0; c < 5; ++c) {
        // The text is asked for before its length: this call converts an integer column to text,
        // and sqlite3_column_bytes then gives the length of that text. The pointer holds until the
        // next step, so the cell is digested at once.
        const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
        d.Text(std::string_view(t, size_t(sqlite3_column_bytes(st, c))));
      }
      d.EndRow();
    }
    // SQLITE_DONE is the one good end of the loop. Anything else is an error, which would
    // otherwise pass as a shorter answer.
    if (rc != SQLITE_DONE) Die(sqlite3_errmsg(db_));
    sqlite3_reset(st);
  }

  bool full_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt *insert_ = nullptr, *lookup_ = nullptr, *range_ = nullptr, *latest_ = nullptr,
               *topic_ = nullptr, *slug_ = nullptr, *update_ = nullptr;
};

// Rows under their 8-byte big-endian id, with a topic index (topic, 0, id) and a unique slug
// index (slug -> id): what a row store over LMDB does, durable at every commit.
class LmdbEngine final : public Engine {
 public:
  ~LmdbEngine() override { Close(); }
  std::string Name() const override { return "lmdb"; }
  void Create(const std::string& dir) override {
    dir_ = dir;
    Check(mdb_env_create(&env_));
    // 8 GiB is the ceiling for the database, beyond which writes fail with MDB_MAP_FULL; it is
    // reserved as address space and not as memory. This and the count of named databases must be
    // set before the environment is opened.
    Check(mdb_env_set_mapsize(env_, size_t(8) << 30));
    Check(mdb_env_set_maxdbs(env_, 4));
    // With no flags LMDB flushes at each commit, which keeps its commits comparable with the
    // durable ones of the other engines.
    Check(mdb_env_open(env_, dir.c_str(), 0, 0600));
    // The named databases are created inside a write transaction, and their handles can be used by
    // later transactions once it has committed.
    MDB_txn* tx = Begin(0);
    Check(mdb_dbi_open(tx, "rows", MDB_CREATE, &rows_));
    Check(mdb_dbi_open(tx, "topic", MDB_CREATE, &topic_));
    Check(mdb_dbi_open(tx, "slug", MDB_CREATE, &slug_));
    Check(mdb_txn_commit(tx));
  }
  void InsertMany(const std::vector<Row>& rows) override {
    MDB_txn* tx = Begin(0);
    for (const Row& r : rows) Put(tx, r);
    Check(mdb_txn_commit(tx));
  }
  void InsertOne(const Row& r) override {
    MDB_txn* tx = Begin(0);
    Put(tx, r);
    Check(mdb_txn_commit(tx));
  }
  void Lookup(int64_t id, Digest& d) override {
    MDB_txn* tx = Begin(MDB_RDONLY);
    // The row is digested inside the transaction, since LMDB hands out pointers into its map that
    // are valid only until the transaction ends. A read has nothing to commit, so abort simply
    // releases it.
    GetRow(tx, id, d);
    mdb_txn_abort(tx);
  }
  void Range(int64_t lo, int64_t hi, Digest& d) override {
    MDB_txn* tx = Begin(MDB_RDONLY);
    MDB_cursor* c = nullptr;
    Check(mdb_cursor_open(tx, rows_, &c));
    uint8_t kb[8];
    BigEndian(lo, kb);
    MDB_val k{8, kb}, v;
    // MDB_SET_RANGE lands on the first key at or above lo, so lo itself need not exist. The loop
    // ends at the first id not below hi, or when the keys run out.
    for (int rc = mdb_cursor_get(c, &k, &v, MDB_SET_RANGE); rc == 0;
         rc = mdb_cursor_get(c, &k, &v, MDB_NEXT)) {
      if (IdOf(k) >= hi) break;
      Emit(v, d);
    }
    mdb_cursor_close(c);
    mdb_txn_abort(tx);
  }
  void Latest(Digest& d) override {
    MDB_txn* tx = Begin(MDB_RDONLY);
    MDB_cursor* c = nullptr;
    Check(mdb_cursor_open(tx, rows_, &c));
    MDB_val k, v;
    int n = 0;
    // Keys sort by id, so walking back from the last key yields the ids in descending order
    // without any sorting. A table with fewer than 50 rows ends the loop through rc.
    for (int rc = mdb_cursor_get(c, &k, &v, MDB_LAST); rc == 0 && n < kPageRows;
         rc = mdb_cursor_get(c, &k, &v, MDB_PREV), ++n) {
      Emit(v, d);
    }
    mdb_cursor_close(c);
    mdb_txn_abort(tx);
  }
  void TopicLatest(const std::string& topic, Digest& d) override {
    MDB_txn* tx = Begin(MDB_RDONLY);
    MDB_cursor* c = nullptr;
    Check(mdb_cursor_open(tx, topic_, &c));
    std::string above = topic;
    above.push_back('\x01');  // past (topic, 0, every id)
    MDB_val k{above.size(), above.data()}, v;
    // Looks for the first key after the topic's block and steps back one. For "topic-07" the
    // search lands on the first "topic-08" key, and the key before it has the highest id of
    // "topic-07". For the last topic nothing follows, so the last key of the index is taken.
    int rc = mdb_cursor_get(c, &k, &v, MDB_SET_RANGE);
    rc = rc == 0 ? mdb_cursor_get(c, &k, &v, MDB_PREV) : mdb_cursor_get(c, &k, &v, MDB_LAST);
    for (int n = 0; rc == 0 && n < kPageRows; rc = mdb_cursor_get(c, &k, &v, MDB_PREV), ++n) {
      // An index key is the topic, a zero byte and eight bytes of id, so 8 + 9 = 17 bytes for
      // "topic-07". Another size or prefix means that the walk has left the topic, or that the
      // topic has no rows.
      if (k.mv_size != topic.size() + 9 ||
          std::memcmp(k.mv_data, topic.data(), topic.size()) != 0) {
        break;
      }
      GetRow(tx, IdOf(MDB_val{8, static_cast<uint8_t*>(k.mv_data) + topic.size() + 1}), d);
    }
    mdb_cursor_close(c);
    mdb_txn_abort(tx);
  }
  void BySlug(const std::string& slug, Digest& d) override {
    MDB_txn* tx = Begin(MDB_RDONLY);
    MDB_val k{slug.size(), const_cast<char*>(slug.data())}, v;
    // The index value is the row's 8-byte key, so a hit costs a second lookup in rows. An unknown
    // slug adds nothing to the digest.
    if (mdb_get(tx, slug_, &k, &v) == 0) GetRow(tx, IdOf(v), d);
    mdb_txn_abort(tx);
  }
  void UpdateRange(int64_t lo, int64_t hi, int64_t created) override {
    MDB_txn* tx = Begin(0);
    for (int64_t id = lo; id < hi; ++id) {
      uint8_t kb[8];
      BigEndian(id, kb);
      MDB_val k{8, kb}, v;
      if (mdb_get(tx, rows_, &k, &v) != 0) Die("lmdb: missing row");
      // Decode copies the row out of the map before anything is written: a pointer from mdb_get is
      // no longer valid after an update in the same transaction.
      Row r = Decode(v);
      r.created = created;
      const std::string bytes = Encode(r);
      MDB_val nv{bytes.size(), const_cast<char*>(bytes.data())};
      // Only the row is rewritten. Its id, topic and slug stay as they were, so neither index
      // needs a change.
      Check(mdb_put(tx, rows_, &k, &nv, 0));
    }
    Check(mdb_txn_commit(tx));
  }
  void Close() override {
    if (!env_) return;
    mdb_env_close(env_);
    env_ = nullptr;
  }

 private:
  static void Check(int rc) {
    if (rc != 0) Die(std::string("lmdb: ") + mdb_strerror(rc));
  }
  MDB_txn* Begin(unsigned flags) {
    MDB_txn* tx = nullptr;
    Check(mdb_txn_begin(env_, nullptr, flags, &tx));
    return tx;
  }
  // LMDB compares keys byte by byte, so the highest byte must come first for keys to sort by
  // number. Flipping the sign bit puts negative ids before positive ones: id 1 becomes 80 00 00 00
  // 00 00 00 01.
  static void BigEndian(int64_t id, uint8_t* out) {
    const uint64_t u = uint64_t(id) ^ (1ull << 63);
    for (int i = 0; i < 8; ++i) out[i] = uint8_t(u >> (56 - 8 * i));
  }
  // Undoes BigEndian. It reads single bytes, so it also works on an id in the middle of an index
  // key, where the address may not be aligned.
  static int64_t IdOf(const MDB_val& k) {
    uint64_t u = 0;
    for (int i = 0; i < 8; ++i) u = u << 8 | static_cast<const uint8_t*>(k.mv_data)[i];
    return int64_t(u ^ (1ull << 63));
  }
  // Writes a two-byte length, high byte first, and then the text; 139 characters give 00 8b. Two
  // bytes hold lengths up to 65,535, far above what MakeRow produces.
  static void PutText(std::string& out, const std::string& s) {
    out.push_back(char(s.size() >> 8));
    out.push_back(char(s.size()));
    out += s;
  }
  // Layout: id at byte 0 and created at byte 8, both in the machine's own byte order, then topic,
  // slug and body with their lengths from byte 16. Decode and Emit read the same layout and must
  // change with it.
  static std::string Encode(const Row& r) {
    std::string out;
    out.append(reinterpret_cast<const char*>(&r.id), 8);
    out.append(reinterpret_cast<const char*>(&r.created), 8);
    PutText(out, r.topic);
    PutText(out, r.slug);
    PutText(out, r.body);
    return out;
  }
  static Row Decode(const MDB_val& v) {
    const char* p = static_cast<const char*>(v.mv_data);
    Row r;
    std::memcpy(&r.id, p, 8);
    std::memcpy(&r.created, p + 8, 8);
    size_t at = 16;
    for (std::string* s : {&r.topic, &r.slug, &r.body}) {
      const size_t n = size_t(uint8_t(p[at])) << 8 | uint8_t(p[at + 1]);
      s->assign(p + at + 2, n);
      at += 2 + n;
    }
    return r;
  }
  // The row's cells as texts, without copying its strings.
  static void Emit(const MDB_val& v, Digest& d) {
    // Parses the record in place, so the views are good only while the caller's transaction is
    // open.
    const char* p = static_cast<const char*>(v.mv_data);
    int64_t id, created;
    std::memcpy(&id, p, 8);
    std::memcpy(&created, p + 8, 8);
    std::string_view texts[3];
    size_t at = 16;
    for (auto& s : texts) {
      const size_t n = size_t(uint8_t(p[at])) << 8 | uint8_t(p[at + 1]);
      s = std::string_view(p + at + 2, n);
      at += 2 + n;
    }
    // The cells go out in the order of the SELECT lists, with created last, although the record
    // stores it second. Any other order would change the digest.
    d.Int(id);
    for (auto s : texts) d.Text(s);
    d.Int(created);
    d.EndRow();
  }
  void GetRow(MDB_txn* tx, int64_t id, Digest& d) {
    uint8_t kb[8];
    BigEndian(id, kb);
    MDB_val k{8, kb}, v;
    // A missing row is passed over here; it shows up later as a digest that differs from the other
    // engines'.
    if (mdb_get(tx, rows_, &k, &v) == 0) Emit(v, d);
  }
  void Put(MDB_txn* tx, const Row& r) {
    uint8_t kb[8];
    BigEndian(r.id, kb);
    const std::string bytes = Encode(r);
    MDB_val k{8, kb}, v{bytes.size(), const_cast<char*>(bytes.data())};
    // MDB_NOOVERWRITE turns a repeated id into an error, as a primary key would, instead of
    // silently replacing the row. The slug below is kept unique in the same way.
    Check(mdb_put(tx, rows_, &k, &v, MDB_NOOVERWRITE));
    std::string tk = r.topic;
    // The zero byte ends the topic, so a topic that is the beginning of another one keeps its own
    // block of keys. The id after it makes each key distinct and orders the block, so the entry
    // needs no value.
    tk.push_back('\0');
    tk.append(reinterpret_cast<const char*>(kb), 8);
    MDB_val t{tk.size(), tk.data()}, empty{0, nullptr};
    Check(mdb_put(tx, topic_, &t, &empty, 0));
    MDB_val s{r.slug.size(), const_cast<char*>(r.slug.data())};
    Check(mdb_put(tx, slug_, &s, &k, MDB_NOOVERWRITE));
  }

  MDB_env* env_ = nullptr;
  MDB_dbi rows_ = 0, topic_ = 0, slug_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Measurement

double ThreadCpuSeconds() {
  timespec ts{};
  // Counts the calling thread alone: time spent waiting for a flush, or work done on another
  // thread, is in the wall time but not in this figure.
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

struct Time {
  double wall = 0, cpu = 0;
};

// The CPU readings lie inside the wall readings. The call covers the whole workload, so the cost
// of going through std::function is paid once and not per statement.
Time Measure(const std::function<void()>& fn) {
  const auto t0 = std::chrono::steady_clock::now();
  const double c0 = ThreadCpuSeconds();
  fn();
  const double cpu = ThreadCpuSeconds() - c0;
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), cpu};
}

std::string Load() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

// Takes its own copy, since it sorts. An even count averages the middle two: 3, 1, 2, 10 gives
// 2.5. No values give 0.
double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Per workload and engine: times per round (each the time of the whole workload), the answer
// of each round, and how many answers differed from the first engine's.
struct Stats {
  // Each engine's list gets one entry per round in which the workload ran. Print relies on that
  // when it pairs entries of two engines by position.
  std::map<std::string, std::vector<Time>> times;
  std::map<int, Digest> answer;  // by round: every engine must give the same
  int mismatches = 0;
  uint64_t ops = 0;  // statements per round, for the per-statement figure
};

struct Report {
  std::vector<std::string> order;  // workloads in first-run order
  std::map<std::string, Stats> by;
  std::vector<std::string> loads;
  // From the label of the measurement to the engine's name to the bytes seen in each round.
  std::map<std::string, std::map<std::string, std::vector<double>>> sizes;

  // Set by main before each round's workloads, as Record files the answers under it. A stale value
  // would compare answers to different random queries.
  int round = 0;

  void Record(const std::string& workload, const std::string& engine, Time t, const Digest& d,
              uint64_t ops) {
    // Tested before by[workload] creates the entry, after which the workload would no longer look
    // new.
    if (!by.count(workload)) order.push_back(workload);
    Stats& s = by[workload];
    s.ops = ops;
    s.times[engine].push_back(t);
    if (engine == "sqlite-normal") return;
    // emplace keeps an existing entry, so the first engine to run in a round sets the answer and
    // the later ones are compared with it. Workloads that only write leave the digest untouched
    // and compare equal.
    auto [it, first] = s.answer.emplace(round, d);
    if (!first && !(it->second == d)) {
      ++s.mismatches;
      std::fprintf(stderr, "answer of %s on %s differs (%llu rows)\n", engine.c_str(),
                   workload.c_str(), static_cast<unsigned long long>(d.rows));
    }
  }
};

struct Config {
  int rounds = 5;
  int64_t big = 1000000;
  int lookups = 100000;
  int slug_lookups = 10000;
  int single_commits = 200;
  int page_queries = 200;  // order ... limit 50 statements per round and size
  int ranges = 10;         // 10,000-row ranges per round
  bool reads = true;       // --reads 0: the write workloads alone (for a profiler)
  std::string only;        // --only text: the workloads whose name holds it (for a profiler)
  std::string engine;      // --engine name: that engine alone (for a profiler)
  bool prefill = false;    // --prefill 1: the 100,000 rows are written, unmeasured, when --only
                           // leaves their workload out (a later write workload on a full table)
};
// Points at main's Config and must be set before the first Run, which reads its filters from here.
const Config* g_config = nullptr;

// One workload, the engines in the given order, each timed alone.
void Run(Report& rep, const std::string& workload, const std::vector<Engine*>& engines,
         uint64_t ops, const std::function<void(Engine&, Digest&)>& fn) {
  // Matches any part of the name, and an unset --only is found in every name, so all workloads run
  // by default.
  if (workload.find(g_config->only) == std::string::npos) return;
  for (Engine* e : engines) {
    if (!g_config->engine.empty() && e->Name() != g_config->engine) continue;
    // Each engine gets a new digest, so its answer does not depend on who ran before it.
    Digest d;
    const Time t = Measure([&] { fn(*e, d); });
    rep.Record(workload, e->Name(), t, d, ops);
  }
}

// Works on a copy and moves the first entries to the back: with kovra, sqlite, sqlite-normal and
// lmdb, round 1 starts with sqlite and round 4 with kovra again. No engine is thus always the one
// that finds the caches cold.
std::vector<Engine*> Rotate(std::vector<Engine*> v, int round) {
  std::rotate(v.begin(), v.begin() + (round % int(v.size())), v.end());
  return v;
}

// The upper bound is left out, so Rows(1, 100001) makes ids 1 to 100,000.
std::vector<Row> Rows(int64_t from, int64_t to) {
  std::vector<Row> out;
  out.reserve(size_t(to - from));
  for (int64_t id = from; id < to; ++id) out.push_back(MakeRow(id));
  return out;
}

// Writes: a fresh database per round: 100,000 rows in one transaction, the size, single-row
// durable commits, an update of 10,000 rows, the size after a clean close.
void WriteRound(Report& rep, const Config& cfg, const std::string& base, int round) {
  // Nothing to build when --only picks none of them (a profile of reads alone).
  bool wanted = false;
  // These are the names passed to Run below. A workload that is renamed or added there needs the
  // same change here, or --only may skip the round that holds it.
  for (const char* w : {"insert 100,000 rows, one transaction", "single-row durable commits",
                        "update 10,000 rows, one statement", "read back the updated range"}) {
    wanted = wanted || std::string_view(w).find(cfg.only) != std::string_view::npos;
  }
  if (!wanted) return;
  KovraEngine k;
  SqliteEngine s(true), sn(false);
  LmdbEngine l;
  const std::vector<Engine*> all = Rotate({&k, &s, &sn, &l}, round);
  const std::vector<Row> rows = Rows(1, 100001);
  // Builds and caches the long statement text ahead of time, so that the timed insert does not pay
  // for it.
  KovraEngine::InsertText(rows.size());
  for (Engine* e : all) {
    const std::string dir = base + "/w" + std::to_string(round) + "-" + e->Name();
    fs::create_directories(dir);
    e->Create(dir);
  }
  if (cfg.prefill && std::string_view("insert 100,000 rows").find(cfg.only) == std::string::npos) {
    for (Engine* e : all) {
      if (cfg.engine.empty() || e->Name() == cfg.engine) e->InsertMany(rows);
    }
  }
  Run(rep, "insert 100,000 rows, one transaction", all, 1,
      [&](Engine& e, Digest&) { e.InsertMany(rows); });
  // Taken while the databases are still open, so the figure for all files includes the logs as
  // they stand after the insert.
  for (Engine* e : all) {
    rep.sizes["after 100,000 rows: all files"][e->Name()].push_back(double(e->DiskBytes()));
    rep.sizes["after 100,000 rows: data files"][e->Name()].push_back(double(e->DiskBytes(true)));
  }
  Run(rep, "single-row durable commits", all, uint64_t(cfg.single_commits),
      [&](Engine& e, Digest&) {
        // These ids start above the 100,000 filled ones, so they cannot collide with them; 200
        // commits use ids 200001 to 200200.
        for (int i = 0; i < cfg.single_commits; ++i) e.InsertOne(MakeRow(200001 + i));
      });
  // Needs ids 40001 to 50000 from the insert or from --prefill, because each engine ends the run
  // if one is missing. The new value lies above every created that MakeRow gives these rows, so
  // each row really changes.
  Run(rep, "update 10,000 rows, one statement", all, 1,
      [&](Engine& e, Digest&) { e.UpdateRange(40001, 50001, 1800000000 + round); });
  // The update's result, read back.
  Run(rep, "read back the updated range", all, 1,
      [&](Engine& e, Digest& d) { e.Range(39990, 50010, d); });
  for (Engine* e : all) e->Close();
  for (Engine* e : all) {
    rep.sizes["after a clean close: all files"][e->Name()].push_back(double(e->DiskBytes()));
    rep.sizes["after a clean close: data files"][e->Name()].push_back(double(e->DiskBytes(true)));
  }
  // The files go only after every engine is closed and measured, so that the disk does not fill up
  // over the rounds.
  for (Engine* e : all) {
    fs::remove_all(base + "/w" + std::to_string(round) + "-" + e->Name());
  }
}

// One table size, held open in three engines across all rounds, so its reads run on warm caches
// after the first round. There is no sqlite-normal here, and the report shows "-" for it in these
// workloads.
struct ReadSet {
  int64_t rows;
  KovraEngine k;
  SqliteEngine s{true};
  LmdbEngine l;
};

std::unique_ptr<ReadSet> Fill(const std::string& base, int64_t n) {
  auto set = std::make_unique<ReadSet>();
  set->rows = n;
  for (Engine* e : std::vector<Engine*>{&set->k, &set->s, &set->l}) {
    const std::string dir = base + "/r" + std::to_string(n) + "-" + e->Name();
    fs::create_directories(dir);
    e->Create(dir);
    for (int64_t from = 1; from <= n; from += 100000) {
      // Loads in transactions of at most 100,000 rows, which bounds the memory for rows and
      // parameters. With n = 1,000 the single batch ends at min(1001, 100001) and holds 1,000
      // rows.
      e->InsertMany(Rows(from, std::min(n + 1, from + 100000)));
    }
  }
  return set;
}

std::string Count(int64_t n) {
  std::string s = std::to_string(n);
  // Works from the right so that the positions still to come do not shift: 1000000 becomes
  // 1000,000 and then 1,000,000.
  for (int i = int(s.size()) - 3; i > 0; i -= 3) s.insert(size_t(i), ",");
  return s;
}

void ReadRound(Report& rep, const Config& cfg, std::vector<std::unique_ptr<ReadSet>>& sets,
               int round) {
  // The seed depends on the round alone, so a repeated run with the same options asks the same
  // queries, while each round asks different ones.
  std::mt19937_64 rng(uint64_t(round) * 7919 + 1);
  for (auto& set : sets) {
    const std::vector<Engine*> all = Rotate({&set->k, &set->s, &set->l}, round);
    const int64_t n = set->rows;
    const std::string at = " (" + Count(n) + " rows)";
    std::vector<std::string> topics;
    // Drawn before the timing starts and shared by the engines, so all of them answer the same
    // list. The ids, range starts and slugs below are prepared in the same way.
    for (int i = 0; i < cfg.page_queries; ++i) topics.push_back(Topic(int(rng() % kTopics)));
    Run(rep, "order by id desc limit 50" + at, all, uint64_t(cfg.page_queries),
        [&](Engine& e, Digest& d) {
          for (int i = 0; i < cfg.page_queries; ++i) e.Latest(d);
        });
    Run(rep, "where topic = ? order by id desc limit 50" + at, all, uint64_t(cfg.page_queries),
        [&](Engine& e, Digest& d) {
          for (const auto& t : topics) e.TopicLatest(t, d);
        });
    // The remaining workloads run on the 100,000-row table alone; the other sizes serve to show
    // how the two page queries grow.
    if (n != 100000) continue;
    std::vector<int64_t> ids(size_t(cfg.lookups));
    // Gives 1 to n, exactly the ids that Fill wrote, so every lookup finds a row.
    for (auto& id : ids) id = 1 + int64_t(rng() % uint64_t(n));
    Run(rep, Count(cfg.lookups) + " primary-key lookups" + at, all, uint64_t(cfg.lookups),
        [&](Engine& e, Digest& d) {
          for (int64_t id : ids) e.Lookup(id, d);
        });
    std::vector<int64_t> starts(size_t(cfg.ranges));
    // With n = 100,000 the starts run from 1 to 90,000, and the last possible range ends at id
    // 99,999, so each range holds its full 10,000 rows.
    for (auto& s : starts) s = 1 + int64_t(rng() % uint64_t(n - kRangeRows));
    Run(rep, "10,000-row primary-key range" + at, all, uint64_t(cfg.ranges),
        [&](Engine& e, Digest& d) {
          for (int64_t s : starts) e.Range(s, s + kRangeRows, d);
        });
    std::vector<std::string> slugs;
    for (int i = 0; i < cfg.slug_lookups; ++i) {
      slugs.push_back(MakeRow(1 + int64_t(rng() % uint64_t(n))).slug);
    }
    Run(rep, Count(cfg.slug_lookups) + " unique-index lookups" + at, all,
        uint64_t(cfg.slug_lookups), [&](Engine& e, Digest& d) {
          for (const auto& s : slugs) e.BySlug(s, d);
        });
  }
}

void Print(const Report& rep, const Config& cfg) {
  std::printf("\nload (1, 5, 15 min) at each round: ");
  for (const auto& l : rep.loads) std::printf("[%s] ", l.c_str());
  std::printf(
      "\n\nmedian of %d rounds; ratio = median of per-round kovra/sqlite (FULL); "
      "below 1 is faster than SQLite\n\n",
      cfg.rounds);
  std::printf(
      "| workload | kovra ms | sqlite ms | ratio wall | ratio cpu | lmdb ms | "
      "sqlite NORMAL ms | answers |\n|---|---|---|---|---|---|---|---|\n");
  for (const std::string& w : rep.order) {
    const Stats& s = rep.by.at(w);
    auto med = [&](const std::string& e, bool cpu) {
      std::vector<double> v;
      // A negative time marks an engine that did not run this workload, which no real measurement
      // can give. For sqlite-normal it is turned into "-" below.
      if (!s.times.count(e)) return -1.0;
      for (const Time& t : s.times.at(e)) v.push_back((cpu ? t.cpu : t.wall) * 1e3);
      return Median(v);
    };
    auto ratio = [&](bool cpu) {
      std::vector<double> v;
      if (!s.times.count("kovra") || !s.times.count("sqlite")) return 0.0;
      const auto& k = s.times.at("kovra");
      const auto& q = s.times.at("sqlite");
      // Divides round by round and then takes the median, so load that slows both engines in one
      // round largely cancels out. Times of 10, 20, 30 against 10, 40, 30 give ratios 1, 0.5, 1
      // and so 1, while dividing the medians would give 0.67.
      for (size_t i = 0; i < k.size() && i < q.size(); ++i) {
        const double a = cpu ? k[i].cpu : k[i].wall, b = cpu ? q[i].cpu : q[i].wall;
        // A time of zero, possible for very short work, has no ratio, so that round is left out.
        if (b > 0) v.push_back(a / b);
      }
      return Median(v);
    };
    const double normal = med("sqlite-normal", false);
    char nbuf[32] = "-";
    if (normal >= 0) std::snprintf(nbuf, sizeof nbuf, "%.2f", normal);
    std::printf("| %s | %.2f | %.2f | %.2f | %.2f | %.2f | %s | %s |\n", w.c_str(),
                med("kovra", false), med("sqlite", false), ratio(false), ratio(true),
                med("lmdb", false), nbuf,
                s.mismatches ? (std::to_string(s.mismatches) + " differ").c_str() : "identical");
  }
  // The notes home page's query at the largest size against the smallest.
  auto per_round = [&](const std::string& w) -> const std::vector<Time>* {
    // Gives null when the workload was filtered out or Kovra did not run it, and the comparison of
    // sizes is then not printed.
    auto it = rep.by.find(w);
    if (it == rep.by.end() || !it->second.times.count("kovra")) return nullptr;
    return &it->second.times.at("kovra");
  };
  // Must match, letter for letter, the name that ReadRound builds from its label and Count.
  const auto* small = per_round("order by id desc limit 50 (1,000 rows)");
  const auto* large = per_round("order by id desc limit 50 (" + Count(cfg.big) + " rows)");
  if (small && large) {
    std::vector<double> v;
    for (size_t i = 0; i < small->size() && i < large->size(); ++i) {
      v.push_back((*large)[i].wall / (*small)[i].wall);
    }
    std::printf(
        "\nkovra: order by id desc limit 50 at %s rows / at 1,000 rows: %.2f (median of "
        "per-round ratios)\n",
        Count(cfg.big).c_str(), Median(v));
  }
  std::printf(
      "\n| size on disk | kovra MiB | sqlite MiB | kovra/sqlite | lmdb MiB |\n"
      "|---|---|---|---|---|\n");
  for (const auto& [what, by] : rep.sizes) {
    auto mib = [&](const std::string& e) {
      // Bytes to MiB, from the median over the rounds.
      return by.count(e) ? Median(by.at(e)) / (1 << 20) : 0.0;
    };
    std::printf("| %s | %.2f | %.2f | %.3f | %.2f |\n", what.c_str(), mib("kovra"), mib("sqlite"),
                mib("kovra") / mib("sqlite"), mib("lmdb"));
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The heap as the tavik program keeps it (src/main.cpp), whose statements Kovra serves; the
  // program's operator new is linked in too (alloc_cache.cpp).
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  Config cfg;
  g_config = &cfg;
  // Each option is a function that stores its value in cfg or g_texts, so a new option needs one
  // line here. The options come in pairs of name and value.
  const std::map<std::string, std::function<void(const char*)>> options = {
      {"--rounds", [&](const char* v) { cfg.rounds = std::atoi(v); }},
      {"--big", [&](const char* v) { cfg.big = std::atoll(v); }},
      {"--lookups", [&](const char* v) { cfg.lookups = std::atoi(v); }},
      {"--page-queries", [&](const char* v) { cfg.page_queries = std::atoi(v); }},
      {"--ranges", [&](const char* v) { cfg.ranges = std::atoi(v); }},
      {"--commits", [&](const char* v) { cfg.single_commits = std::atoi(v); }},
      {"--reads", [&](const char* v) { cfg.reads = std::atoi(v) != 0; }},
      {"--only", [&](const char* v) { cfg.only = v; }},
      {"--engine", [&](const char* v) { cfg.engine = v; }},
      {"--prefill", [&](const char* v) { cfg.prefill = std::atoi(v) != 0; }},
      {"--texts", [&](const char* v) { g_texts = std::atoi(v) != 0; }},
  };
  for (int i = 1; i + 1 < argc; i += 2) {
    auto it = options.find(argv[i]);
    if (it == options.end()) Die(std::string("unknown option ") + argv[i]);
    it->second(argv[i + 1]);
  }
  const std::string base = BenchDir("scale");
  std::printf("load at start: %s\n", Load().c_str());
  std::fflush(stdout);
  Report rep;
  std::vector<std::unique_ptr<ReadSet>> sets;
  for (int64_t n : {int64_t(1000), int64_t(100000), cfg.big}) {
    // Without sets ReadRound has nothing to loop over, so --reads 0 saves both the filling and the
    // read workloads.
    if (!cfg.reads) break;
    sets.push_back(Fill(base, n));
    std::printf("filled %s rows\n", Count(n).c_str());
    std::fflush(stdout);
  }
  for (int round = 0; round < cfg.rounds; ++round) {
    // Taken before the round's work, so it shows what the machine was doing as the round began.
    rep.loads.push_back(Load());
    rep.round = round;
    WriteRound(rep, cfg, base, round);
    ReadRound(rep, cfg, sets, round);
    std::printf("round %d done, load %s\n", round + 1, rep.loads.back().c_str());
    std::fflush(stdout);
  }
  // Destroys the engines, and with them their open databases, before the directory under them is
  // removed.
  sets.clear();
  fs::remove_all(base);
  Print(rep, cfg);
  return 0;
}

// Backup of a ~100 MB database beside `tar czf` of the same data files in the same run, and
// the open of a passphrase container (argon2id with the default costs) beside a plain one.
// Run on a real disk, alternating:
//   TMPDIR=/some/disk build/bench/kovra/kovra_backup_bench
//     --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "bench_dir.h"
#include "kovra/catalog/catalog.h"
#include "kovra/kovra/db.h"
#include "kovra/kovra/keys_source.h"
#include "kovra/storage/blob.h"
#include "kovra/table/table.h"

namespace {

namespace fs = std::filesystem;
// Times a passphrase backup against tar with gzip over the same data files, and opening a
// passphrase database against opening a plain one. The databases are made on first use and their
// paths kept in function statics, so repetitions reuse them. BigDB creates its schema through a
// query and then inserts its rows at the storage layer. This one passphrase serves the backup, the
// creation and the opening.
constexpr const char* kPass = "benchmark passphrase";

// A plain database whose data files hold about 100 MB of rows, made once.
const std::string& BigDB() {
  static const std::string path = [] {
    std::string p = BenchDir("backup") + "/db";
    {
      // This handle is gone at the end of the block, before OpenStore opens the same path
      // directly.
      auto db = kovra::DB::Open(p).value();
      auto run = db->Exec(kovra::Context{},
                          "create_schema('rows').fields({id: {type: int64, primary_key: true}, "
                          "body: {type: text}}).commit()");
      if (run.error.IsError()) std::abort();
    }
    auto store = kovra::storage::OpenStore(p, {}).value();
    // A fixed seed gives the same rows in each run.
    std::mt19937_64 rng(7);
    // 20 transactions of 5000 rows make 100000 rows, which at about 1 KB each come to 100 MB.
    for (int batch = 0; batch < 20; ++batch) {
      auto tx = store->Begin(true).value();
      // The inserts bypass queries, so each transaction reads the catalog blob itself and opens
      // the table from the schema decoded out of it.
      auto f = tx->File("catalog.db", false).value();
      auto blob = kovra::storage::ReadBlob(f, f.Root()).value();
      auto cat = kovra::catalog::Decode(std::string_view(
                                            reinterpret_cast<const char*>(blob.data()), blob.size()))
                     .value();
      auto t = kovra::table::Table::Open(*tx, cat.schemas.at(0));
      for (int i = 0; i < 5000; ++i) {
        // Half random hex, half repeated words: compresses about as well as typical rows.
        std::string body;
        // A 64-bit number has up to 20 decimal digits, so 25 of them with spaces come to about 500
        // bytes, level with the repeated letters below.
        for (int j = 0; j < 25; ++j) body += std::to_string(rng()) + " ";
        body += std::string(500, 'a' + i % 26);
        // Ids run on across batches: batch 1 starts at 5000 and batch 19 ends at 99999.
        if (!t.Insert({int64_t(batch) * 5000 + i, body}).ok()) std::abort();
      }
      if (!tx->Commit().ok()) std::abort();
    }
    // Closed before the path is handed out, since callers open the database themselves or read its
    // files.
    if (!store->Close().ok()) std::abort();
    return p;
  }();
  return path;
}

// Counts the .db files, the same choice as find makes for tar, so both throughput figures rest on
// the same bytes.
int64_t DataBytes(const std::string& dir) {
  int64_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file() && e.path().extension() == ".db") n += int64_t(e.file_size());
  }
  return n;
}

void BM_Backup(benchmark::State& state) {
  auto db = kovra::DB::Open(BigDB()).value();
  int64_t out = 0;
  for (auto _ : state) {
    // The sink counts the bytes and drops them, just as the tar run writes to /dev/null.
    auto st = db->Backup(
        [&](std::span<const uint8_t> b) -> kovra::Status {
          out += int64_t(b.size());
          return {};
        },
        kPass);
    if (!st.ok()) state.SkipWithError(st.error().Message().c_str());
  }
  // The rate is based on the source data, while out_MB is the mean size of one backup in units of
  // a million bytes.
  state.SetBytesProcessed(state.iterations() * DataBytes(BigDB()));
  state.counters["out_MB"] = double(out) / double(state.iterations()) / 1e6;
}
BENCHMARK(BM_Backup)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TarCzf(benchmark::State& state) {
  const std::string dir = BigDB();
  (void)DataBytes(dir);
  // sort fixes the order of the files and -T - makes tar read their names from the pipe. The shell
  // reports the status of tar, the last command.
  const std::string cmd = "cd '" + dir + "' && find . -name '*.db' -type f | sort | tar czf - -T - > /dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("tar failed");
  }
  state.SetBytesProcessed(state.iterations() * DataBytes(dir));
}
BENCHMARK(BM_TarCzf)->Unit(benchmark::kMillisecond)->UseRealTime();

const std::string& PassphraseDB() {
  static const std::string path = [] {
    std::string p = BenchDir("open") + "/db";
    // Encrypt is set for creating the database; BM_OpenPassphrase later opens it with the
    // passphrase alone.
    kovra::Options o;
    o.Encrypt = kovra::Encryption::kPassphrase;
    o.Passphrase = kPass;
    if (!kovra::DB::Open(p, o).ok()) std::abort();
    return p;
  }();
  return path;
}

void BM_OpenPassphrase(benchmark::State& state) {
  kovra::Options o;
  o.Passphrase = kPass;
  for (auto _ : state) {
    // db is destroyed at the end of each pass, so the figure includes closing; BM_OpenPlain does
    // the same.
    auto db = kovra::DB::Open(PassphraseDB(), o);
    if (!db.ok()) state.SkipWithError(db.error().Message().c_str());
  }
}
BENCHMARK(BM_OpenPassphrase)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenPlain(benchmark::State& state) {
  static const std::string p = [] {
    std::string d = BenchDir("plain") + "/db";
    if (!kovra::DB::Open(d).ok()) std::abort();
    return d;
  }();
  for (auto _ : state) {
    auto db = kovra::DB::Open(p);
    if (!db.ok()) state.SkipWithError(db.error().Message().c_str());
  }
}
BENCHMARK(BM_OpenPlain)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

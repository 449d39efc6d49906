#pragma once

// What the stand-alone Kovra benchmark programs share: timing helpers, the machine's load for
// their reports and a fresh database with one schema.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "kovra/kovra/db.h"

using BenchClock = std::chrono::steady_clock;

inline double Micros(BenchClock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// The p-th quantile (0..1) of `v`, which it sorts.
inline double Pct(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

inline std::string LoadAvg() {
  std::ifstream f("/proc/loadavg");
  std::string s;
  std::getline(f, s);
  return s;
}

// A new database in `dir` (removed first) after running `schema`; null, with the error printed.
inline std::unique_ptr<kovra::DB> FreshDB(const std::string& dir, const std::string& schema) {
  std::filesystem::remove_all(dir);
  auto opened = kovra::DB::Open(dir);
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().Message().c_str());
    return nullptr;
  }
  auto made = (*opened)->Exec(kovra::Context{}, schema);
  if (made.error) {
    std::fprintf(stderr, "schema: %s\n", made.error.Message().c_str());
    return nullptr;
  }
  return std::move(*opened);
}

// A fresh database in `dir` with table t(id, v, pad) holding ids 1..rows (v 0, pad 60 bytes),
// folded into its data files; null, with the error printed.
inline std::unique_ptr<kovra::DB> PaddedRowsDB(const std::string& dir, int64_t rows) {
  auto db = FreshDB(dir,
                    "create_schema('t').fields({id: {type: int64, primary_key: true}, v: {type: "
                    "int64}, pad: {type: string}}).commit()");
  if (!db) return nullptr;
  for (int64_t from = 1; from <= rows; from += 500) {
    std::string list;
    for (int64_t id = from; id < from + 500 && id <= rows; ++id) {
      list += (list.empty() ? "" : ", ") + std::string("{id: ") + std::to_string(id) +
              ", v: 0, pad: '" + std::string(60, 'x') + "'}";
    }
    if (auto r = db->Exec(kovra::Context{}, "from('t').insert_many([" + list + "])"); r.error) {
      std::fprintf(stderr, "insert: %s\n", r.error.Message().c_str());
      return nullptr;
    }
  }
  (void)db->Checkpoint();
  return db;
}

#pragma once

// Test-only: what tests reach inside a database handle, and the opening they share.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "kovra/kovra/db.h"
#include "kovra/storage/store.h"

namespace kovra {

struct DBTestAccess {
  static Limiter& Queries(DB& db) { return db.queries_; }
  static storage::Store& Store(DB& db) { return *db.store_; }
};

namespace test {

// Cheap hashes: the cost parameters do not change what is tested.
inline constexpr password::Params kFastPasswords{.Memory = 64, .Time = 1, .Threads = 1};

// Opens path with cheap password hashing; a failed open fails the test and gives null.
inline std::unique_ptr<DB> MustOpen(const std::string& path, Options opt = {}) {
  auto db = DB::Open(path, opt);
  EXPECT_TRUE(db.ok()) << db.error().Message();
  if (!db.ok()) return nullptr;
  (*db)->SetPasswordParams(kFastPasswords);
  return std::move(*db);
}

// The error's message, or "" for none.
inline std::string Msg(const Error& e) { return e ? e.Message() : ""; }

}  // namespace test
}  // namespace kovra

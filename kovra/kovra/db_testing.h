#pragma once

// Test-only: what tests reach inside a database handle.

#include "kovra/kovra/db.h"
#include "kovra/storage/store.h"

namespace kovra {

struct DBTestAccess {
  static Limiter& Queries(DB& db) { return db.queries_; }
  static storage::Store& Store(DB& db) { return *db.store_; }
};

}  // namespace kovra

#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "kovra/catalog/catalog.h"
#include "kovra/password/password.h"
#include "kovra/storage/env.h"
#include "kovra/table/table.h"

namespace kovra::migrate {

// Called before each step of a conversion that changes the disk ("build", "close", "rename",
// "finish"); an error stands for a crash there and ends the conversion on the spot, with no
// clean-up, as a killed process would.
using MigrationFault = std::function<tavik::base::Status(std::string_view step)>;

// Keeps the opening and the conversion of a database path apart between processes and threads:
// an exclusive lock on the directory that holds the path, which exists before the container
// does and needs no file of its own. Held only while a path is opened or converted; it covers
// every database in that directory.
class ConversionLock {
 public:
  // Waits for the lock. A missing directory holds nothing to convert: the lock is then empty.
  static tavik::base::Result<ConversionLock> Take(storage::Env& env, const std::string& path);

 private:
  explicit ConversionLock(std::unique_ptr<storage::DirLock> held) : held_(std::move(held)) {}
  std::unique_ptr<storage::DirLock> held_;
};

// Turns the single-file (format 1) database at `path` into a container at the same path and
// keeps the old file as `path`.v1, every file operation through `env`. The first form takes
// the lock of `path` itself. A power loss at any point leaves the old file at `path`, or the
// container complete beside it for FinishMigration to put in place.
tavik::base::Status MigrateV1(storage::Env& env, const std::string& path,
                              const MigrationFault& fault = nullptr);
tavik::base::Status MigrateV1(storage::Env& env, const ConversionLock& held,
                              const std::string& path, const MigrationFault& fault = nullptr);

// Completes or cleans up an interrupted conversion beside `path`: the first form takes the
// lock of `path` itself.
tavik::base::Status FinishMigration(storage::Env& env, const std::string& path);
tavik::base::Status FinishMigration(storage::Env& env, const ConversionLock& held,
                                    const std::string& path);

// The table hooks of a database: the clock, password hashing under `params`, the hash test.
table::Hooks TableHooks(std::function<catalog::Instant()> clock, password::Params params);

// The stored form of a password-hash field's value: its peppered argon2id hash.
tavik::base::Result<std::string> HashField(const catalog::Field& field, std::string_view value,
                                           const password::Params& params);

}  // namespace kovra::migrate

#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "kovra/catalog/catalog.h"
#include "kovra/password/password.h"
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
  static tavik::base::Result<ConversionLock> Take(const std::string& path);
  ConversionLock(ConversionLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ConversionLock& operator=(ConversionLock&& other) noexcept;
  ~ConversionLock();

 private:
  explicit ConversionLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Turns the single-file (format 1) database at `path` into a container at the same path and
// keeps the old file as `path`.v1. The first form takes the lock of `path` itself.
tavik::base::Status MigrateV1(const std::string& path, const MigrationFault& fault = nullptr);
tavik::base::Status MigrateV1(const ConversionLock& held, const std::string& path,
                              const MigrationFault& fault = nullptr);

// Completes or cleans up an interrupted conversion beside `path`: the first form takes the
// lock of `path` itself.
tavik::base::Status FinishMigration(const std::string& path);
tavik::base::Status FinishMigration(const ConversionLock& held, const std::string& path);

// The table hooks of a database: the clock, password hashing under `params`, the hash test.
table::Hooks TableHooks(std::function<catalog::Instant()> clock, password::Params params);

// The stored form of a password-hash field's value: its peppered argon2id hash.
tavik::base::Result<std::string> HashField(const catalog::Field& field, std::string_view value,
                                           const password::Params& params);

}  // namespace kovra::migrate

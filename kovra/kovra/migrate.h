#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "kovra/catalog/catalog.h"
#include "kovra/password/password.h"
#include "kovra/table/table.h"

namespace kovra {

// Called before each step of a conversion that changes the disk ("build", "close", "rename",
// "finish"); an error stands for a crash there and ends the conversion on the spot, with no
// clean-up, as a killed process would.
using MigrationFault = std::function<tavik::base::Status(std::string_view step)>;

// Turns the single-file (format 1) database at `path` into a container at the same path and
// keeps the old file as `path`.v1.
tavik::base::Status MigrateV1(const std::string& path, const MigrationFault& fault = nullptr);

// The table hooks of a database: the clock, password hashing under `params`, the hash test.
table::Hooks TableHooks(std::function<catalog::Instant()> clock, password::Params params);

// The stored form of a password-hash field's value: its peppered argon2id hash.
tavik::base::Result<std::string> HashField(const catalog::Field& field, std::string_view value,
                                           const password::Params& params);

}  // namespace kovra

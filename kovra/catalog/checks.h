#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "kovra/catalog/catalog.h"
#include "kovra/kovql/ast.h"

namespace kovra::catalog {

// The check option of a field (one check or a list) as check records, or a positioned error.
tavik::base::Result<std::vector<Check>> CompileChecks(const Field& field, const kovql::Value& v);

// The default option of a field whose type, length, nullability and checks are final.
tavik::base::Result<Default> CompileDefault(const Field& field, const kovql::Value& v);

// A literal value in the canonical text of the field's type, with the number that orders it
// (integers and floats as themselves, temporal values as seconds since 1970).
struct Literal {
  std::string text;
  double number = 0;
};
tavik::base::Result<Literal> LiteralOf(const Field& field, const kovql::Value& v);

// Tries a default's canonical text against the field's checks (ranges are left to writes).
tavik::base::Error CheckLiteral(const Field& field, std::string_view text, const kovql::Value& v);

// True when a number text fits decimal(precision, scale); trailing fraction zeros count.
bool DecimalFits(std::string_view text, int64_t precision, int64_t scale);

// True when the field holds passwords; the pepper reference of a check list ("" when none).
bool IsPassword(const Field& field);
std::string PepperOf(const std::vector<Check>& checks);

}  // namespace kovra::catalog

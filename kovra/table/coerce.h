#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "kovra/catalog/catalog.h"
#include "kovra/table/value.h"

namespace kovra::table {

// The stored form of `value` for the field's type, or the field's refusal.
tavik::base::Result<Value> Coerce(const catalog::Field& field, const Value& value);

// Nullability, string rules and checks of a coerced value (password checks excepted).
tavik::base::Error Validate(const catalog::Field& field, const Value& value);

// The one text form of a stored value, as results and messages show it.
std::string Display(const catalog::Field& field, const Value& value);

// Stored temporal seconds shown in UTC with `layout`.
std::string FormatTemporal(int64_t seconds, const catalog::Layout& layout);

// The canonical text of a decimal(precision, scale) number.
tavik::base::Result<std::string> DecimalCanon(const catalog::Field& field, std::string_view text);

// The stored seconds of a point in time for a temporal type (UTC day, time of day or instant).
int64_t TemporalValue(std::string_view type, const catalog::Instant& t);

// A float as its shortest text: plain for decimal exponents -4..5, else d.ddde±XX.
std::string FormatFloat(double d);

// What a value is, for type errors: "integer 5", "string 'x'", ...
std::string Describe(const Value& value);

// The plain text of a value: digits, true or false, the float text, the text itself.
std::string PlainText(const Value& value);

}  // namespace kovra::table

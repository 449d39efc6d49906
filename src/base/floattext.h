#pragma once

#include <string>

namespace tavik::base {

// The language's float text: shortest round-trip digits; exponent form ("1e+06", "1.5e-07") when
// the decimal exponent is below -4 or at least 6, plain form otherwise ("100000", "0.0001");
// "-0", "NaN", "+Inf", "-Inf". With `float32` the value is first rounded to 32-bit precision.
std::string FloatText(double v, bool float32 = false);
void AppendFloatText(std::string& out, double v, bool float32 = false);

}  // namespace tavik::base

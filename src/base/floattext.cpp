/*
 * Turns a number into the shortest digits that read back to the same value, then lays them out by
 * its own rules. std::to_chars supplies the digits and decimal exponent in scientific form; the
 * code strips sign and point and rebuilds either exponent or plain text from them.
 */
#include "base/floattext.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace tavik::base {

void AppendFloatText(std::string& out, double v, bool float32) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  if (v == 0) {
    out += std::signbit(v) ? "-0" : "0";
    return;
  }
  char buf[64];
  std::to_chars_result r;
  if (float32) {
    // The cast selects the float overload, so the digits are the shortest for 32 bits: 0.1f gives
    // 0.1, not the longer digits of its double value.
    r = std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::scientific);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  }
  // buf holds [-]d[.ddd]e[+-]XX
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  bool neg = false;
  if (sci.front() == '-') {
    neg = true;
    sci.remove_prefix(1);
  }
  const size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits.push_back(c);
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const int exp = std::atoi(std::string(sci.substr(epos + 1)).c_str());

  if (neg) out.push_back('-');
  if (exp < -4 || exp >= 6) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    const int a = exp < 0 ? -exp : exp;
    if (a < 10) out.push_back('0');
    out += std::to_string(a);
    return;
  }
  if (exp < 0) {
    out += "0.";
    // 0.0015 has digits "15" and exp -3, so two zeros go after the point.
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
    return;
  }
  // 1500 has digits "15" and exp 3, so int_len is 4 and two zeros are added; 12.5 has "125" and
  // exp 1, so the point goes after two digits.
  const size_t int_len = static_cast<size_t>(exp) + 1;
  if (digits.size() <= int_len) {
    out += digits;
    out.append(int_len - digits.size(), '0');
  } else {
    out.append(digits, 0, int_len);
    out.push_back('.');
    out.append(digits, int_len);
  }
}

std::string FloatText(double v, bool float32) {
  std::string s;
  AppendFloatText(s, v, float32);
  return s;
}

}  // namespace tavik::base

/*
 * Compares two values for sorting, trying numbers first and then texts; a pair that fits neither
 * way ends in an error naming both types and showing a sample comparator.
 */
#include "members/natural.h"

#include "runtime/error.h"
#include "runtime/ops.h"

namespace tavik::members {

using runtime::Errorf;
using runtime::NumericOf;
using runtime::TextOf;

using runtime::Value;

base::Result<bool> NaturalLess(const token::Position& pos, const Value& a, const Value& b) {
  const auto an = NumericOf(a);
  const auto bn = NumericOf(b);
  // Both sides must be numbers, so a mixed number and text pair falls through to the error.
  if (an && bn) return an->value < bn->value;
  const auto at = TextOf(a);
  const auto bt = TextOf(b);
  if (at && bt) return *at < *bt;
  return Errorf(pos,
                "array.sort %s ile %s degerlerini karsilastiramaz; bir karsilastirma fonksiyonu "
                "verin: $liste.sort(func($a, $b): return $a.fiyat < $b.fiyat: end func)",
                a.Type().String(), b.Type().String());
}

}  // namespace tavik::members

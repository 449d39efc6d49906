/*
 * Builds the route set's duplicate error and its ordering test, a strict weak ordering as
 * std::stable_sort requires, so equal patterns compare false both ways.
 */
#include "router/set.h"

namespace tavik::router {

const base::Error& ErrDuplicate() {
  static const base::Error err("bu url yolu zaten tanimli", std::make_shared<DuplicatePattern>());
  return err;
}

bool MoreSpecific(const Pattern& a, const Pattern& b) {
  if (a.HasWild() != b.HasWild()) return !a.HasWild();
  if (a.Literals() != b.Literals()) return a.Literals() > b.Literals();
  return a.Segments().size() > b.Segments().size();
}

}  // namespace tavik::router

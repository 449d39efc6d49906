#pragma once
// The protocol's Value as one of the engine's variants: a script parameter on the server
// (kovra::Param), a cell of an answer on the client (kovra::Cell). One reading of the wire's
// kinds for both sides.

#include <variant>

#include "kovra/v1/kovra.pb.h"

namespace kovra::pb {

// `Bytes` is the variant's alternative for bytes, made from the bytes' range; an unset or
// null Value gives the empty alternative (std::monostate).
template <class Variant, class Bytes>
Variant FromValue(const kovra::v1::Value& v) {
  switch (v.kind_case()) {
    case kovra::v1::Value::kInt:
      return Variant(std::in_place_type<int64_t>, v.int_());
    case kovra::v1::Value::kFloat:
      return Variant(std::in_place_type<double>, v.float_());
    case kovra::v1::Value::kText:
      return Variant(std::in_place_type<std::string>, v.text());
    case kovra::v1::Value::kBool:
      return Variant(std::in_place_type<bool>, v.bool_());
    case kovra::v1::Value::kBytes:
      return Variant(std::in_place_type<Bytes>, v.bytes().begin(), v.bytes().end());
    default:
      return Variant(std::monostate{});
  }
}

}  // namespace kovra::pb

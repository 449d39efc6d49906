// Table records over arbitrary bytes: never a crash, and a record that decodes encodes to bytes
// that decode to the same values.
#include <cstdlib>

#include "kovra/table/codec.h"

namespace {

// Builds one schema with a nullable field for each name in TypeNames(), on the first call only,
// and runs each input through decode, encode, decode, encode against it.
const kovra::catalog::Schema& AllTypes() {
  static const kovra::catalog::Schema s = [] {
    kovra::catalog::Schema s;
    s.name = "t";
    uint16_t id = 1;
    for (std::string_view t : kovra::catalog::TypeNames()) {
      kovra::catalog::Field f;
      // Ids count up from 1 and the name follows the id, so the first field is 1, "f1".
      f.id = id++;
      f.name = "f" + std::to_string(f.id);
      f.type = std::string(t);
      f.nullable = true;
      f.precision = 10;
      f.scale = 2;
      if (t == "int32" || t == "decimal" || t == "string") {
        f.default_value = kovra::catalog::Default{.literal = "7"};
      }
      s.fields.push_back(f);
    }
    return s;
  }();
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kovra::table;
  const auto& schema = AllTypes();
  auto vals = DecodeRecord(schema, {data, size});
  if (!vals.ok()) return 0;
  auto once = EncodeRecord(schema, *vals);
  if (!once.ok()) std::abort();
  auto again = DecodeRecord(schema, *once);
  if (!again.ok()) std::abort();
  auto twice = EncodeRecord(schema, *again);
  // Compares the two encodings, not the input with the first, so input bytes that the encoder
  // would write differently still pass if they decode.
  if (!twice.ok() || *twice != *once) std::abort();
  return 0;
}

#include "page/fields.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "runtime/heap.h"
#include "runtime/object.h"

namespace tavik::page {
namespace {

using runtime::Value;

// FieldAt against Get over random tables (scanned, bisected and hashed sizes, keys set, reset
// and deleted as a script would) and random guesses of where a key is, present or not.
TEST(FieldAt, MatchesGet) {
  runtime::Heap heap;
  const runtime::HeapScope scope{&heap};
  std::mt19937 rng(20261216);
  const std::vector<std::string> names = {"title", "lang", "class", "type",  "indexable", "head",
                                          "body",  "a",    "b",     "",      "parts",     "port",
                                          "host",  "gzip", "tipe",  "layout"};
  for (int round = 0; round < 400; ++round) {
    auto obj = runtime::NewObject();
    const int ops = static_cast<int>(rng() % 80);
    for (int i = 0; i < ops; ++i) {
      const std::string key =
          rng() % 4 == 0 ? "k" + std::to_string(rng() % 60) : names[rng() % names.size()];
      if (rng() % 6 == 0) {
        obj->Delete(key);
      } else {
        obj->Set(key, runtime::NewInt(static_cast<int64_t>(rng() % 1000)));
      }
    }
    for (int probe = 0; probe < 50; ++probe) {
      const std::string key =
          rng() % 3 == 0 ? "k" + std::to_string(rng() % 60) : names[rng() % names.size()];
      const size_t at = rng() % (obj->Len() + 3);
      EXPECT_EQ(FieldAt(*obj, at, key), obj->Get(key)) << key << " at " << at;
    }
  }
}

}  // namespace
}  // namespace tavik::page

#pragma once

// Test-only: one line of text for a reply or a failed command, for table-driven checks.

#include <string>

#include "base/result.h"
#include "redisclient/reply.h"

namespace tavik::redisclient::testing {

inline std::string Describe(const Reply& r) {
  switch (r.kind) {
    case Kind::kNil: return "nil";
    case Kind::kStatus: return "status:" + r.str;
    case Kind::kInteger: return "int:" + std::to_string(r.integer);
    case Kind::kBulk: return "bulk:\"" + r.str + "\"";
    case Kind::kArray: {
      std::string out = "[";
      for (size_t i = 0; i < r.array.size(); ++i) out += (i ? ", " : "") + Describe(r.array[i]);
      return out + "]";
    }
  }
  return "?";
}

inline std::string Describe(const base::Result<Reply>& r) {
  if (r) return Describe(*r);
  return (AsServerError(r.error()) ? "SERVER " : "ERR ") + r.error().Message();
}

}  // namespace tavik::redisclient::testing

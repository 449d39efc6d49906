#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ast/program.h"
#include "base/result.h"
#include "base/zonedtime.h"

namespace tavik::cache {

// One cached source file: what it looked like when it was parsed, and its tree.
struct Entry {
  std::string path;  // absolute; the key of the cache
  base::ZonedTime mod_time;
  int64_t size = 0;
  std::string hash;  // SHA-256 of the bytes, lower-case hex
  base::ZonedTime parsed_at;
  std::shared_ptr<const ast::Program> program;  // memory only; never in the index
};

// index.json: the entries (sorted by the caller) as a two-space indented JSON array, keys path,
// mod_time, size, hash, parsed_at; "[]" when empty; no final line feed.
std::string EncodeIndex(const std::vector<Entry>& entries);
// Reads what EncodeIndex writes; unknown keys are ignored.
base::Result<std::vector<Entry>> DecodeIndex(std::string_view text);

}  // namespace tavik::cache

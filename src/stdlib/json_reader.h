#pragma once

#include <cstddef>
#include <string_view>

#include "base/result.h"

namespace tavik::stdlib {

// Deepest nesting of arrays and objects that reading accepts; the same bound as writing, so
// every document read can be written again.
inline constexpr int kJSONMaxDepth = 64;

// Receives the parts of one JSON value in document order.
class JSONSink {
 public:
  virtual ~JSONSink() = default;
  virtual void Null() = 0;
  virtual void Bool(bool b) = 0;
  // Valid UTF-8: each invalid byte of the document arrives as U+FFFD.
  virtual void String(std::string_view s) = 0;
  // The number exactly as written ("1e400", "9223372036854775808").
  virtual void Number(std::string_view text) = 0;
  virtual void BeginArray() = 0;
  virtual void EndArray() = 0;
  virtual void BeginObject() = 0;
  virtual void Key(std::string_view key) = 0;
  virtual void EndObject() = 0;
  // Asked after each part: true stops the reading there, with an error.
  virtual bool Full() const { return false; }
};

// Reads the first JSON value of `text` into `sink`; text after that value is not examined.
// Returns the bytes consumed, or an error describing the fault or that the sink was full (the
// sink may then hold a part).
base::Result<size_t> ReadJSON(std::string_view text, JSONSink& sink);

}  // namespace tavik::stdlib

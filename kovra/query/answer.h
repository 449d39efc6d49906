// What a statement answers with: its rows, typed cells and message, the forms a read may answer
// in, the sink that takes a read's rows one at a time, and a script's positional parameters.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/result.h"
#include "kovra/catalog/catalog.h"
#include "kovra/query/packed.h"

namespace kovra::query {

// One positional parameter ($1, $2 ...) of a script.
using Param = std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string,
                           std::vector<uint8_t>, catalog::Instant>;

// The rows of a write's answer as the write left them (Answers::kLater), packed only when first
// asked for: a caller that reads the count alone never pays for them. Never changed once made,
// so it may be shared between threads.
class LaterRows {
 public:
  virtual ~LaterRows() = default;
  virtual size_t RowCount() const = 0;
  // The rows as an Answers::kPacked answer holds them in Cells.
  virtual tavik::base::Result<Packed> Pack() const = 0;
};

// The outcome of one statement.
struct StatementResult {
  std::string Statement;
  std::string Message;
  std::vector<std::string> Columns;
  std::vector<std::vector<std::string>> Rows;
  std::vector<std::vector<Cell>> Values;
  Packed Cells;  // the rows of an Answers::kPacked read
  int64_t RowsAffected = 0;
  // Answers::kLater: a write's rows, until Realize packs them into Cells.
  std::shared_ptr<const LaterRows> Later;
};

// Packs the rows a write left for later into Cells; nothing to do for any other answer.
inline tavik::base::Status Realize(StatementResult& r) {
  if (!r.Later) return {};
  auto cells = r.Later->Pack();
  if (!cells.ok()) return cells.error();
  r.Cells = std::move(*cells);
  r.Later.reset();
  return {};
}

// What a read answers with: its rows as display texts and typed values; its rows as typed
// values only (Values, Rows left empty), which spares a text per cell for callers that read
// the values; the same typed values packed (Cells, Rows and Values left empty), which spares
// an allocation per row and per text; or only how many there are (RowsAffected and the
// message, no columns, rows or values), which spares building them. A write's rows come in
// the form asked, or as rows when only counts were; kLater keeps a write's rows as the write
// left them (StatementResult::Later) for Realize to pack when they are read, and answers a
// read as kPacked.
enum class Answers { kRows, kValues, kPacked, kCounts, kLater };

// Takes a read's rows one at a time as they are found, so a caller that turns them into its own
// values needs no answer holding them in between. A view's text lasts only for the call.
class RowSink {
 public:
  virtual ~RowSink() = default;
  // The read's column names, before its first row.
  virtual void Start(const std::vector<std::string>& columns) = 0;
  // How many rows the read expects at most (its limit), when it knows, before the first.
  virtual void Expect(size_t rows) { (void)rows; }
  virtual void Row(std::span<const CellView> cells) = 0;
};

}  // namespace kovra::query

#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "kovra/kovra/db.h"
#include "runtime/context.h"
#include "runtime/func.h"
#include "runtime/instance.h"
#include "runtime/object.h"
#include "runtime/value.h"

namespace tavik::kovraconn {

// One typed cell as a script value; unsigned values past the signed range become their digits.
runtime::Value CellValue(const kovra::Cell& cell);

// The row objects of a result, one per display row.
std::vector<runtime::Value> ResultRows(const kovra::StatementResult& result);

// Builds the row objects of a read as the database hands its rows over, so that each cell is
// made once, straight from the row; ResultRows would give the same objects.
class RowCollector final : public kovra::RowSink {
 public:
  void Start(const std::vector<std::string>& columns) override;
  void Expect(size_t rows) override;
  void Row(std::span<const kovra::CellView> cells) override;
  // The first read's rows, or the rows `result` holds when no read handed any over.
  std::vector<runtime::Value> Take(const kovra::StatementResult& result);

 private:
  std::optional<runtime::RowKeys> keys_;
  bool later_ = false;  // a later read's rows, which are not kept
  std::vector<runtime::Value> above_;
  std::vector<runtime::Value> rows_;
};

// The number of display rows of a result (what ResultRows gives).
size_t RowCount(const kovra::StatementResult& result);

// The result object `kovra_result`; `single` makes to_json write the first row alone. Its row
// objects are made when a method first reads them (ResultRows), under a lock, so that a result
// shared between requests makes them once. Errors: none.
runtime::Value NewResult(bool single, kovra::StatementResult result);
// The same over the result's rows already made.
runtime::Value NewResult(bool single, const kovra::StatementResult& result,
                         std::vector<runtime::Value> rows);

// The rows as a new list, or appended to the list given as the one argument.
base::Result<runtime::Value> RowsToArray(const runtime::Context& ctx, std::string_view name,
                                         const std::vector<runtime::Value>& rows,
                                         runtime::Args args);

// JSON text as raw HTML; <, >, &, U+2028 and U+2029 are escaped so that the text can stand
// inside a script element.
base::Result<runtime::Value> JSONText(const runtime::Context& ctx, const runtime::Value& v);

}  // namespace tavik::kovraconn

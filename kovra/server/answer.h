#pragma once
// The bytes of an Exec answer's pieces, written field by field in the wire form of
// kovra.v1.ExecResponse exactly as protobuf's serializer writes that message (fields in number
// order, defaults of singular fields left out, a value's kind always written), instead of
// built as messages and then serialized: a 100-row piece was a message, a string and an arena
// block per row and cell.
//
// Errors: none. Threads: a writer is one call's.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/query/packed.h"

namespace kovra::server {

// One piece at a time, into a buffer kept from piece to piece. The fields of a piece go in
// this order: Start, then Message and Column (the first piece of a statement only), Row, and
// Finish.
class PieceWriter {
 public:
  void Start(int32_t statement);
  void Message(std::string_view text);
  void Column(std::string_view name);
  // A row's cells, and their typed values when `values` is not null (one per cell). A value
  // is the cell's text when it is an unsigned integer past the protocol's signed range.
  void Row(const std::vector<std::string>& cells, const std::vector<query::Cell>* values);
  // The statement's rows_affected (given in its first piece only) and the answer's last flag.
  void Finish(int64_t rows_affected, bool last);

  std::string_view Bytes() const { return out_; }

 private:
  std::string out_;
};

}  // namespace kovra::server

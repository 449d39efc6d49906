#pragma once
// One piece of an Exec answer (kovra.v1.ExecResponse) read in place from its encoded bytes: the
// texts are views into those bytes, so a piece of rows costs no message objects, no copies of
// its texts and no allocation once the lists have grown. What it reads is what the protobuf
// parser would: the last of a repeated singular field wins, as does the last kind of a Value;
// fields it does not know, or known numbers of another wire type, are skipped. Unlike that
// parser it takes text fields' bytes as they are, without checking them as UTF-8, so a text
// reaches the caller as the engine holds it, as in the embedded engine.
//
// Threads: a PieceView or RowView is one caller's.

#include <cstdint>
#include <string_view>
#include <vector>

#include "kovra/v1/kovra.pb.h"

namespace kovra::client {

// A Value: its kind and the field of that kind (text and bytes in `s`).
struct ValueView {
  kovra::v1::Value::KindCase kind = kovra::v1::Value::KIND_NOT_SET;
  int64_t i = 0;
  double f = 0;
  bool b = false;
  std::string_view s;
};

struct RowView {
  std::vector<std::string_view> cells;
  std::vector<ValueView> values;
};

struct PieceView {
  int32_t statement = 0;
  std::string_view message;
  std::vector<std::string_view> columns;
  std::vector<std::string_view> rows;  // each row still encoded: ReadRow reads it
  int64_t rows_affected = 0;
  bool last = false;
};

// Reads an encoded ExecResponse into `out`, reusing its lists; false for bytes that are not
// one (a length or number running past the end, a wire type that does not exist). The rows are
// checked only as far as their lengths: ReadRow says whether each reads.
bool ReadPiece(std::string_view wire, PieceView& out);

// Reads one encoded Row, as ReadPiece does a piece.
bool ReadRow(std::string_view wire, RowView& out);

}  // namespace kovra::client

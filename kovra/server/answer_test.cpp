/*
 * Holds PieceWriter to protobuf's own output: a PieceIn is built once as a kovra.v1.ExecResponse
 * and serialized, once through the writer's calls, and the two byte strings must be equal. The
 * cases are hand-picked defaults and limits, the edge values in rows of their own, and 300 random
 * pieces. One writer serves them all in turn, so bytes left over from an earlier piece would show
 * as a difference.
 */
#include "kovra/server/answer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "kovra/v1/kovra.pb.h"

namespace kovra::server {
namespace {

using query::Cell;

// What a piece's rows hold, as the engine gives them.
struct RowIn {
  std::vector<std::string> cells;
  // Without a value here the writer gets a null pointer and the row goes out as text only; an
  // empty vector still passes a pointer, to no values.
  std::optional<std::vector<Cell>> values;
};
struct PieceIn {
  int32_t statement = 0;
  std::string message;
  std::vector<std::string> columns;
  std::vector<RowIn> rows;
  int64_t rows_affected = 0;
  bool last = false;
};

// The same piece built as protobuf messages and serialized by protobuf.
std::string Serialized(const PieceIn& in) {
  kovra::v1::ExecResponse piece;
  piece.set_statement(in.statement);
  piece.set_message(in.message);
  for (const auto& c : in.columns) piece.add_columns(c);
  for (const auto& r : in.rows) {
    auto* row = piece.add_rows();
    for (const auto& c : r.cells) row->add_cells(c);
    if (!r.values) continue;
    // Values pair with cells by index: values[i] may need the text of cells[i], so a typed row
    // must have at least as many cells as values.
    for (size_t i = 0; i < r.values->size(); ++i) {
      auto* v = row->add_values();
      std::visit(
          [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
              v->set_null(true);
            } else if constexpr (std::is_same_v<T, bool>) {
              v->set_bool_(x);
            } else if constexpr (std::is_same_v<T, int64_t>) {
              v->set_int_(x);
            } else if constexpr (std::is_same_v<T, uint64_t>) {
              // The protocol's integer is signed. 9223372036854775807 still goes as an integer;
              // one more does not fit and takes its cell's text instead.
              if (x <= static_cast<uint64_t>(INT64_MAX)) {
                v->set_int_(static_cast<int64_t>(x));
              } else {
                v->set_text(r.cells[i]);
              }
            } else if constexpr (std::is_same_v<T, double>) {
              v->set_float_(x);
            } else {
              v->set_text(x);
            }
          },
          (*r.values)[i]);
    }
  }
  piece.set_rows_affected(in.rows_affected);
  piece.set_last(in.last);
  std::string out;
  EXPECT_TRUE(piece.SerializeToString(&out));
  return out;
}

// Makes the calls in the order PieceWriter asks for. The result is a copy, since Bytes() is a view
// of the buffer the next piece reuses.
std::string Written(PieceWriter& w, const PieceIn& in) {
  w.Start(in.statement);
  w.Message(in.message);
  for (const auto& c : in.columns) w.Column(c);
  for (const auto& r : in.rows) w.Row(r.cells, r.values ? &*r.values : nullptr);
  w.Finish(in.rows_affected, in.last);
  return std::string(w.Bytes());
}

// Values at the edges of each kind's encoding: varints of one to ten bytes, negatives, the
// unsigned integers past int64 that travel as text, doubles whose bits matter, lengths past
// one and two varint bytes.
std::vector<Cell> EdgeValues() {
  return {std::monostate{},
          false,
          true,
          int64_t{0},
          int64_t{1},
          int64_t{127},
          int64_t{128},
          int64_t{-1},
          std::numeric_limits<int64_t>::min(),
          std::numeric_limits<int64_t>::max(),
          uint64_t{0},
          static_cast<uint64_t>(INT64_MAX),
          static_cast<uint64_t>(INT64_MAX) + 1,
          std::numeric_limits<uint64_t>::max(),
          0.0,
          -0.0,
          1.5,
          std::numeric_limits<double>::quiet_NaN(),
          -std::numeric_limits<double>::infinity(),
          std::numeric_limits<double>::denorm_min(),
          std::string(),
          std::string("kalem"),
          std::string(200, 'x'),
          std::string(20000, 'y'),
          std::string("\xff\xfe not UTF-8", 12)};
}

TEST(PieceWriter, WritesTheBytesProtobufSerializes) {
  std::vector<PieceIn> cases;
  // Every singular field at its default and past it.
  cases.push_back({});
  cases.push_back({1, "", {}, {}, 0, true});
  cases.push_back({300, "3 rows inserted", {"id", "name"}, {}, 3, false});
  // Elements of repeated fields are written even when empty: a column named "", a row without
  // cells and a row with one empty cell must each leave a tag and a length. The -1 takes a
  // ten-byte varint.
  cases.push_back({0, "", {""}, {{{}, std::nullopt}, {{""}, std::nullopt}}, -1, true});
  cases.push_back({std::numeric_limits<int32_t>::max(),
                   std::string(130, 'm'),
                   {},
                   {},
                   std::numeric_limits<int64_t>::min(),
                   true});
  // Each edge value in a row of its own, with its cell's text, typed and not.
  {
    PieceIn in{2, "", {"v"}, {}, 0, true};
    for (const Cell& v : EdgeValues()) {
      // Non-string values get the cell text "t", not their digits, so an unsigned value past int64
      // passes only if the writer copies the cell.
      const std::string text =
          std::holds_alternative<std::string>(v) ? std::get<std::string>(v) : std::string("t");
      in.rows.push_back({{text}, std::vector<Cell>{v}});
      in.rows.push_back({{text}, std::nullopt});
    }
    cases.push_back(in);
  }
  // Random pieces: rows of mixed kinds and widths.
  std::mt19937_64 rng(71);
  const std::vector<Cell> edges = EdgeValues();
  for (int n = 0; n < 300; ++n) {
    PieceIn in;
    in.statement = static_cast<int32_t>(rng() % 3 == 0 ? 0 : rng() % 100000);
    if (rng() % 2) in.message = std::string(rng() % 300, 'a');
    // Width 0 is among the cases: such rows have no cells, and when typed an empty list of values.
    const size_t width = rng() % 5;
    for (size_t c = 0; c < width; ++c) in.columns.push_back("c" + std::to_string(c));
    const size_t rows = rng() % 40;
    for (size_t r = 0; r < rows; ++r) {
      RowIn row;
      std::vector<Cell> values;
      for (size_t c = 0; c < width; ++c) {
        Cell v = edges[rng() % edges.size()];
        if (rng() % 2) v = static_cast<int64_t>(rng());
        row.cells.push_back(std::string(rng() % 150, static_cast<char>('a' + c)));
        values.push_back(std::move(v));
      }
      if (rng() % 4) row.values = std::move(values);
      in.rows.push_back(std::move(row));
    }
    // The right shift by 0 to 63 bits spreads the sizes from full 64-bit numbers down to 0 or -1,
    // and so the varint lengths.
    in.rows_affected = rng() % 3 == 0 ? 0 : static_cast<int64_t>(rng()) >> (rng() % 64);
    in.last = rng() % 2;
    cases.push_back(std::move(in));
  }
  PieceWriter w;  // one writer for all: each piece starts anew
  for (size_t i = 0; i < cases.size(); ++i) {
    // Names the failing case by its index; the ASSERT stops at the first difference.
    SCOPED_TRACE(i);
    ASSERT_EQ(Written(w, cases[i]), Serialized(cases[i]));
  }
}

}  // namespace
}  // namespace kovra::server

#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kovra::query {

// One typed cell of a row answer.
using Cell = std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string>;
// A typed cell whose text lies in the answer that holds it.
using CellView = std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string_view>;

// The typed cells of a row answer in two blocks, the cells and their texts, so that a long
// answer costs no allocation per row or per text.
class Packed {
 public:
  size_t Width() const { return width_; }
  size_t RowCount() const { return rows_; }
  bool Empty() const { return rows_ == 0; }
  CellView At(size_t row, size_t col) const { return View(cells_[row * width_ + col]); }
  // `f` called with the cell's value as At would hold it (std::monostate for null), read
  // straight from its slot: a long answer's rows are read without a variant per cell.
  template <class F>
  decltype(auto) Read(size_t row, size_t col, F&& f) const {
    const Slot& s = cells_[row * width_ + col];
    switch (s.kind) {
      case Kind::kNull:
        return f(std::monostate());
      case Kind::kBool:
        return f(s.word != 0);
      case Kind::kInt:
        return f(int64_t(s.word));
      case Kind::kUint:
        return f(uint64_t(s.word));
      case Kind::kFloat:
        return f(std::bit_cast<double>(s.word));
      case Kind::kText:
        break;
    }
    return f(std::string_view(text_).substr(s.word, s.len));
  }
  // The rows as separate cells, as StatementResult::Values holds them.
  std::vector<std::vector<Cell>> Unpack() const;

  // Building, row after row, each of Width() cells.
  void SetWidth(size_t width) { width_ = width; }
  // Room for `rows` rows; their texts get room (up to 64 KiB) once the first row shows their
  // size.
  void Reserve(size_t rows) {
    cells_.reserve(rows * width_);
    reserve_rows_ = rows;
  }
  void AddNull() { cells_.push_back({Kind::kNull, 0, 0}); }
  void Add(bool b) { cells_.push_back({Kind::kBool, 0, uint64_t(b)}); }
  void Add(int64_t i) { cells_.push_back({Kind::kInt, 0, uint64_t(i)}); }
  void Add(uint64_t u) { cells_.push_back({Kind::kUint, 0, u}); }
  void Add(double d);
  void Add(std::string_view text) {
    cells_.push_back({Kind::kText, text.size(), text_.size()});
    text_.append(text);
  }
  void Add(const Cell& cell);
  void EndRow() {
    if (++rows_ == 1 && reserve_rows_ > 1) {
      text_.reserve(std::min<size_t>(text_.size() * reserve_rows_ * 5 / 4, size_t{1} << 16));
    }
  }

  bool operator==(const Packed& o) const {
    return width_ == o.width_ && rows_ == o.rows_ && Unpack() == o.Unpack();
  }

 private:
  enum class Kind : uint8_t { kNull, kBool, kInt, kUint, kFloat, kText };
  struct Slot {
    Kind kind;
    size_t len;     // kText
    uint64_t word;  // the value's bits, or the text's place
  };
  CellView View(const Slot& s) const;

  size_t width_ = 0;
  size_t rows_ = 0;
  size_t reserve_rows_ = 0;
  std::vector<Slot> cells_;
  std::string text_;
};

}  // namespace kovra::query

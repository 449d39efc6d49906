/*
 * Stores typed cells as tagged slots and reads them back, either as views into the shared text
 * block or as rows owning their texts.
 */
#include "kovra/query/packed.h"

#include <bit>

namespace kovra::query {

// Keeps the double's bits; converting the value instead would turn 1.5 into 1.
void Packed::Add(double d) { cells_.push_back({Kind::kFloat, 0, std::bit_cast<uint64_t>(d)}); }

void Packed::Add(const Cell& cell) {
  struct V {
    Packed* p;
    void operator()(std::monostate) const { p->AddNull(); }
    void operator()(bool b) const { p->Add(b); }
    void operator()(int64_t i) const { p->Add(i); }
    void operator()(uint64_t u) const { p->Add(u); }
    void operator()(double d) const { p->Add(d); }
    // A std::string converts equally well to a string_view or a Cell, so the overload must be
    // named.
    void operator()(const std::string& s) const { p->Add(std::string_view(s)); }
  };
  std::visit(V{this}, cell);
}

CellView Packed::View(const Slot& s) const {
  switch (s.kind) {
    case Kind::kNull:
      return CellView();
    case Kind::kBool:
      return s.word != 0;
    case Kind::kInt:
      return int64_t(s.word);
    case Kind::kUint:
      return s.word;
    case Kind::kFloat:
      return std::bit_cast<double>(s.word);
    case Kind::kText:
      break;
  }
  // With "ab" then "cde" added, the second slot has word 2 and len 3. Adding more text may
  // invalidate the view.
  return std::string_view(text_).substr(s.word, s.len);
}

std::vector<std::vector<Cell>> Packed::Unpack() const {
  std::vector<std::vector<Cell>> rows(RowCount());
  for (size_t r = 0; r < rows.size(); ++r) {
    rows[r].reserve(width_);
    for (size_t c = 0; c < width_; ++c) {
      std::visit(
          [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string_view>) {
              // Copied, so the rows outlive the text block.
              rows[r].emplace_back(std::string(v));
            } else {
              rows[r].emplace_back(v);
            }
          },
          At(r, c));
    }
  }
  return rows;
}

}  // namespace kovra::query

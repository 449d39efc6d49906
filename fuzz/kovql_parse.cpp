// Parses arbitrary bytes as a query script: no crash, every position lies inside the text, and
// each statement's source is a piece of the text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"
#include "kovra/kovql/parser.h"

namespace {

using kovra::kovql::Pos;
using kovra::kovql::Value;

// Code points per line of the text.
std::vector<int64_t> LineLengths(std::string_view text) {
  std::vector<int64_t> lines(1, 0);
  for (size_t i = 0; i < text.size();) {
    const auto d = tavik::base::DecodeRune(text, i);
    i += static_cast<size_t>(d.size);
    if (d.rune == '\n') {
      lines.push_back(0);
    } else {
      ++lines.back();
    }
  }
  return lines;
}

void CheckPos(const std::vector<int64_t>& lines, Pos p) {
  if (p.line < 1 || p.line > static_cast<int64_t>(lines.size())) std::abort();
  if (p.col < 1 || p.col > lines[static_cast<size_t>(p.line - 1)] + 1) std::abort();
}

void CheckValue(const std::vector<int64_t>& lines, const Value& v) {
  CheckPos(lines, v.pos);
  for (const Value& e : v.elems) CheckValue(lines, e);
  for (Pos p : v.key_pos) CheckPos(lines, p);
  if (v.head) CheckValue(lines, *v.head);
  for (const auto& s : v.steps) {
    CheckPos(lines, s.pos);
    for (const Value& a : s.args) CheckValue(lines, a);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = kovra::kovql::Parse(text);
  const std::vector<int64_t> lines = LineLengths(text);
  if (!r.ok()) {
    const auto* p = kovra::kovql::PositionOf(r.error());
    if (p == nullptr) std::abort();
    CheckPos(lines, p->pos);
    return 0;
  }
  for (const auto& st : *r) {
    if (text.find(st.source) == std::string_view::npos) std::abort();
    CheckValue(lines, st.head);
    for (const auto& s : st.steps) {
      CheckPos(lines, s.pos);
      for (const Value& a : s.args) CheckValue(lines, a);
    }
  }
  return 0;
}

// Parses arbitrary bytes as a query script: no crash, every position lies inside the text, and
// each statement's source is a piece of the text. Every statement then goes through the schema
// compilers against a catalog holding one schema, and what they accept must encode and decode.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"
#include "kovra/catalog/compile.h"
#include "kovra/kovql/parser.h"

namespace {

using kovra::kovql::Pos;
using kovra::kovql::Value;

// Code points per line of the text.
std::vector<int64_t> LineLengths(std::string_view text) {
  // The list starts with one line, so empty text has one line of length 0, and text ending in a
  // newline has an empty last line. "ab\nc" gives 2 and 1; the newline itself is not counted.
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

// Lines and columns count from 1. A column may be one past the line's last code point, where its
// newline or the end of the text stands: a line of length 2 accepts columns 1 to 3. The line is
// checked first because it indexes the list.
void CheckPos(const std::vector<int64_t>& lines, Pos p) {
  if (p.line < 1 || p.line > static_cast<int64_t>(lines.size())) std::abort();
  if (p.col < 1 || p.col > lines[static_cast<size_t>(p.line - 1)] + 1) std::abort();
}

// Recurses through elements, the optional head and step arguments, so a bad position at any depth
// aborts.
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

// Built once and const afterwards, so an input's outcome can't depend on the inputs before it.
const kovra::catalog::Catalog& BaseCatalog() {
  static const kovra::catalog::Catalog cat = [] {
    kovra::catalog::Catalog c = kovra::catalog::New(kovra::catalog::Instant{});
    auto st = kovra::kovql::Parse(
        "create_schema('users').fields({id: {type: int64, primary_key: true}, email: {type: "
        "string, index: true}, n: {type: int8}, pw: {type: string, max_length: 200, check: "
        "password_hash({pepper: 'env:P'})}, at: {type: date}}).set_partition({at: {period: 30d, "
        "start: '2026-01-01'}})");
    auto s = kovra::catalog::CompileCreateSchema((*st)[0], c);
    (void)c.AddSchema(s->schema, kovra::catalog::Instant{});
    return c;
  }();
  return cat;
}

// Compares encodings, not schemas: decoding and encoding again must give the same bytes.
void RoundTrips(const kovra::catalog::Schema& s) {
  auto back = kovra::catalog::DecodeSchema(kovra::catalog::EncodeSchema(s));
  if (!back.ok() || kovra::catalog::EncodeSchema(*back) != kovra::catalog::EncodeSchema(s)) {
    std::abort();
  }
}

// Each statement goes to all three compilers whatever its kind; a refusal is an acceptable
// outcome, so errors are dropped.
void Compile(const kovra::kovql::Statement& st) {
  const auto& cat = BaseCatalog();
  if (auto c = kovra::catalog::CompileCreateSchema(st, cat); c.ok()) RoundTrips(c->schema);
  (void)kovra::catalog::CompileDropSchema(st, cat);
  if (auto p = kovra::catalog::CompileAlterSchema(st, cat); p.ok()) {
    RoundTrips(p->schema);
    // An accepted alteration may not free root 0, and each index it asks to build must exist by
    // name in the resulting schema.
    for (uint64_t root : p->free) {
      if (root == 0) std::abort();
    }
    for (const auto& idx : p->build) {
      if (!p->schema.FindIndex(idx.name)) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = kovra::kovql::Parse(text);
  // Computed before the result is examined, since error positions are held to the same bounds as
  // those of parsed statements.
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
    // Statements are compiled independently: a schema created by one is not in the catalog the
    // next one sees.
    Compile(st);
  }
  return 0;
}

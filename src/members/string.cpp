/*
 * Implements the members of text values: case mapping, trimming, slicing, splitting, replacing,
 * searching, repeating and padding. StringMember computes length and text directly and finds the
 * rest in a method table, whose functions check their arguments and then do the work or pass it to
 * helpers such as ReplaceAll, SplitToArray and PadString. Lengths, slice indexes and pad widths
 * count characters, while searches and size limits work on bytes. Results that stay whole texts
 * keep the receiver's kind through KindOfText. ByteReplacer is a separate path that folds a list
 * of one-byte replacements into a single pass.
 */
#include <cstring>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "members/internal.h"
#include "members/members.h"
#include "runtime/array.h"
#include "runtime/error.h"
#include "runtime/ops.h"

namespace tavik::members {

using runtime::Args;
using runtime::ArrayFits;
using runtime::Context;
using runtime::Errorf;
using runtime::MemoryBudgetError;
using runtime::NewArray;
using runtime::NewInt;
using runtime::NewStr;
using runtime::TextOf;
using runtime::Value;

using runtime::ValueKind;

using internal::IndexOf;

namespace {

// A Raw receiver counts as a text of kind text; its results are plain Str values.
types::Kind KindOfText(const Value& self) {
  return self.is(ValueKind::Raw) ? types::Kind::Text : self.sub_kind();
}

// Takes over the built text and gives it the receiver's sub-kind, so that upper, slice and the
// like do not turn a special kind of text into a plain one.
Value SameKind(const Value& self, std::string&& text) {
  return Value::Str(std::move(text), KindOfText(self));
}

// Each character mapped by `f`, re-encoded; an invalid byte comes out as U+FFFD.
template <class F>
std::string MapRunes(std::string_view s, F f) {
  std::string out;
  // Only a starting size: a mapped character may need more or fewer bytes than the one it
  // replaces, and the string grows if it must.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const base::DecodedRune d = base::DecodeRune(s, i);
    base::AppendRune(out, f(d.rune));
    i += d.size;
  }
  return out;
}

base::Result<Value> Upper(const Context&, const Value& self, Args) {
  return SameKind(self, MapRunes(self.text(), [](char32_t r) { return base::ToUpper(r); }));
}

base::Result<Value> Lower(const Context&, const Value& self, Args) {
  return SameKind(self, MapRunes(self.text(), [](char32_t r) { return base::ToLower(r); }));
}

base::Result<Value> Trim(const Context&, const Value& self, Args) {
  return SameKind(self, std::string(base::TrimSpace(self.text())));
}

// Indexes count characters, so the text is walked once for its length and again to copy. With
// "hello", start 1 and end 3, the characters numbered 1 and 2 are kept, giving "el". Like MapRunes
// this re-encodes what it decodes, so an invalid byte does not survive unchanged.
base::Result<Value> Slice(const Context& ctx, const Value& self, Args args) {
  if (args.empty() || args.size() > 2) {
    return Errorf(ctx.Pos(), "string.slice baslangic ve istege bagli bitis bekler");
  }
  const std::string_view s = self.text();
  const int64_t length = static_cast<int64_t>(base::RuneCount(s));
  const auto start = IndexOf(args[0]);
  const auto end = args.size() == 2 ? IndexOf(args[1]) : std::optional<int64_t>(length);
  if (!start || !end) return Errorf(ctx.Pos(), "metin indeksi tamsayi olmalidir");
  const int64_t from = ClampIndex(*start, length);
  const int64_t to = ClampIndex(*end, length);
  std::string out;
  int64_t n = 0;
  // Stops at the end index, leaving the tail undecoded. When from is not below to, nothing is
  // appended and the result is empty.
  for (size_t i = 0; i < s.size() && n < to; ++n) {
    const base::DecodedRune d = base::DecodeRune(s, i);
    if (n >= from) base::AppendRune(out, d.rune);
    i += d.size;
  }
  return SameKind(self, std::move(out));
}

// The pieces between separators, empty ones included; an empty separator gives every character
// (an invalid byte as a piece of its own).
base::Result<Value> Split(const Context& ctx, const Value& self, Args args) {
  auto sep = SplitSeparator(ctx.Pos(), args);
  if (!sep.ok()) return sep.error();
  return SplitToArray(ctx.Pos(), self.text(), *sep);
}

// An empty search text must skip the not-found shortcut and reach ReplaceAll, which treats it as a
// match around every character.
base::Result<Value> Replace(const Context& ctx, const Value& self, Args args) {
  if (args.size() != 2) return Errorf(ctx.Pos(), "string.replace iki metin bekler");
  const auto old = TextOf(args[0]);
  const auto with = TextOf(args[1]);
  if (!old || !with) return Errorf(ctx.Pos(), "string.replace parametreleri metin olmalidir");
  // Nothing to replace: the same bytes, shared.
  if (!old->empty() && self.text().find(*old) == std::string_view::npos) {
    return self.WithTextKind(ValueKind::Str, KindOfText(self));
  }
  return SameKind(self, ReplaceAll(self.text(), *old, *with));
}

// The text argument of contains, starts_with and ends_with; `name` is the member's Native name.
base::Result<std::string_view> NeedleArg(const Context& ctx, Args args, std::string_view name) {
  if (args.size() != 1) return Errorf(ctx.Pos(), "%s bir metin bekler", name);
  const auto t = TextOf(args[0]);
  if (!t) return Errorf(ctx.Pos(), "%s parametresi metin olmalidir", name);
  return *t;
}

// The search is by bytes and case-sensitive; an empty argument is found at offset 0 and gives
// true.
base::Result<Value> Contains(const Context& ctx, const Value& self, Args args) {
  auto t = NeedleArg(ctx, args, "string.contains");
  if (!t) return t.error();
  return Value::Bool(self.text().find(*t) != std::string_view::npos);
}

base::Result<Value> StartsWith(const Context& ctx, const Value& self, Args args) {
  auto t = NeedleArg(ctx, args, "string.starts_with");
  if (!t) return t.error();
  return Value::Bool(self.text().starts_with(*t));
}

base::Result<Value> EndsWith(const Context& ctx, const Value& self, Args args) {
  auto t = NeedleArg(ctx, args, "string.ends_with");
  if (!t) return t.error();
  return Value::Bool(self.text().ends_with(*t));
}

base::Result<Value> Repeat(const Context& ctx, const Value& self, Args args) {
  if (args.size() != 1) return Errorf(ctx.Pos(), "string.repeat bir tamsayi bekler");
  const auto count = IndexOf(args[0]);
  if (!count) return Errorf(ctx.Pos(), "string.repeat parametresi tamsayi olmalidir");
  if (*count < 0) return Errorf(ctx.Pos(), "string.repeat negatif sayi kabul etmez");
  // The limit is tested by division, because size times count could overflow before it was
  // compared. With a size of 3 and a limit of 10, 10 / 3 is 3, so a count of 3 passes and 4 is
  // refused. The size > 0 test also keeps an empty text from dividing by zero.
  const std::string_view s = self.text();
  const int64_t size = static_cast<int64_t>(s.size());
  if (size > 0 && *count > kMaxBuiltText / size) {
    return Errorf(ctx.Pos(), "string.repeat sonucu cok buyuk (en fazla %d bayt)", kMaxBuiltText);
  }
  std::string out;
  out.reserve(static_cast<size_t>(size * *count));
  // For an empty text the count has no upper bound, so the size test ends the loop at once instead
  // of spinning through it.
  for (int64_t i = 0; i < *count && size > 0; ++i) out.append(s);
  return SameKind(self, std::move(out));
}

base::Result<Value> PadStart(const Context& ctx, const Value& self, Args args) {
  return PadString(ctx.Pos(), self.text(), KindOfText(self), args, true);
}

base::Result<Value> PadEnd(const Context& ctx, const Value& self, Args args) {
  return PadString(ctx.Pos(), self.text(), KindOfText(self), args, false);
}

constexpr internal::MethodEntry kMethods[] = {
    internal::Entry<Upper>("upper", "string.upper"),
    internal::Entry<Lower>("lower", "string.lower"),
    internal::Entry<Trim>("trim", "string.trim"),
    internal::Entry<Slice>("slice", "string.slice"),
    internal::Entry<Split>("split", "string.split"),
    internal::Entry<Replace>("replace", "string.replace"),
    internal::Entry<Contains>("contains", "string.contains"),
    internal::Entry<StartsWith>("starts_with", "string.starts_with"),
    internal::Entry<EndsWith>("ends_with", "string.ends_with"),
    internal::Entry<Repeat>("repeat", "string.repeat"),
    internal::Entry<PadStart>("pad_start", "string.pad_start"),
    internal::Entry<PadEnd>("pad_end", "string.pad_end"),
};

// Byte offsets of the characters of `s`, plus its end.
std::vector<size_t> RuneStarts(std::string_view s) {
  std::vector<size_t> starts;
  for (size_t i = 0; i < s.size(); i += base::DecodeRune(s, i).size) starts.push_back(i);
  // The closing entry makes the list one longer than the number of characters, and entry k is also
  // the byte length of the first k characters. PadString depends on both.
  starts.push_back(s.size());
  return starts;
}

}  // namespace

// Matches are taken from left to right without overlap, and inserted text is not searched again:
// "aaa" with "aa" replaced by "b" gives "ba". Unmatched bytes are copied as they are, invalid ones
// included.
std::string ReplaceAll(std::string_view s, std::string_view old, std::string_view with) {
  std::string out;
  // An empty search text puts the replacement before each character and once at the end: "ab" with
  // "-" becomes "-a-b-", and an empty text becomes "-". It needs its own loop because the search
  // below would never move forward.
  if (old.empty()) {
    for (size_t i = 0; i < s.size();) {
      const size_t size = base::DecodeRune(s, i).size;
      out.append(with).append(s.substr(i, size));
      i += size;
    }
    out.append(with);
    return out;
  }
  size_t from = 0;
  for (size_t at; (at = s.find(old, from)) != std::string_view::npos; from = at + old.size()) {
    out.append(s.substr(from, at - from)).append(with);
  }
  out.append(s.substr(from));
  return out;
}

// Builds the look-up tables only if one pass gives the same result as running the steps one after
// another; otherwise returns nullopt. That requires each step to search for a single byte.
std::optional<ByteReplacer> ByteReplacer::Of(std::span<const Step> steps) {
  ByteReplacer r;
  for (size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].first.size() != 1) return std::nullopt;
    // A replacement containing something a later step searches for would be changed again by that
    // step, which one pass cannot do. Replacing "&" by "&amp;" and then "<" by "&lt;" is accepted;
    // in the reverse order the "&" of "&lt;" would be hit, so the list is refused. A step may
    // contain its own byte, since only later steps are compared.
    for (size_t later = i + 1; later < steps.size(); ++later) {
      if (steps[i].second.find(steps[later].first) != std::string_view::npos) return std::nullopt;
    }
    const auto byte = static_cast<unsigned char>(steps[i].first[0]);
    if (r.hit_[byte]) continue;  // an earlier step left none of this byte
    r.hit_[byte] = true;
    r.with_[byte] = steps[i].second;
    // The change in length per occurrence: 4 for "&" to "&amp;", and -1 when the byte is deleted,
    // hence the signed type.
    r.grow_[byte] = static_cast<ptrdiff_t>(steps[i].second.size()) - 1;
  }
  return r;
}

// Works in three stages: find the first byte to replace, add up the exact result size, then write
// into a buffer of that size.
Value ByteReplacer::Apply(const Value& text) const {
  const std::string_view s = text.text();
  // Read as unsigned so that bytes from 0x80 up index the tables at 128 to 255 instead of going
  // negative.
  const auto* bytes = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  // Up to the first byte replaced, nothing but a look-up per byte: most texts have few.
  size_t first = 0;
  while (first < n && !hit_[bytes[first]]) ++first;
  // Nothing to replace: the same bytes, shared, as string.replace gives them.
  if (first == n) return text.WithTextKind(ValueKind::Str, KindOfText(text));
  ptrdiff_t size = static_cast<ptrdiff_t>(n);
  // Relies on grow_ being 0 for bytes without a step. "a<b" with "<" to "&lt;" gives 3 + 3 = 6.
  // This sum and the writing below must agree byte for byte, or the buffer would be overrun or
  // left partly unwritten.
  for (size_t i = first; i < n; ++i) size += grow_[bytes[i]];
  // Sized first, so that the text is written where it stays: one allocation at most.
  return Value::TextOfSize(ValueKind::Str, KindOfText(text), static_cast<size_t>(size),
                           [&](char* out) {
                             std::memcpy(out, s.data(), first);
                             out += first;
                             for (size_t i = first; i < n; ++i) {
                               const unsigned char byte = bytes[i];
                               if (!hit_[byte]) {
                                 *out++ = static_cast<char>(byte);
                                 continue;
                               }
                               const std::string_view with = with_[byte];
                               // An empty view may carry a null pointer, which memcpy must not be
                               // given even for zero bytes.
                               if (!with.empty()) std::memcpy(out, with.data(), with.size());
                               out += with.size();
                             }
                           });
}

// Without an argument the separator is one space, not a run of whitespace, so two spaces in a row
// yield an empty piece between them.
base::Result<std::string_view> SplitSeparator(const token::Position& pos, Args args) {
  if (args.empty()) return std::string_view(" ");
  const auto t = TextOf(args[0]);
  if (!t) return Errorf(pos, "string.split ayraci metin olmalidir");
  return *t;
}

namespace {

// How many pieces `s` splits into at `sep` (each character for an empty `sep`).
size_t PieceCount(std::string_view s, std::string_view sep) {
  size_t count = 0;
  if (sep.empty()) {
    for (size_t i = 0; i < s.size(); i += base::DecodeRune(s, i).size) ++count;
    return count;
  }
  // With a real separator there is one piece more than there are matches, so "a,,b" gives 3 and an
  // empty text gives 1. With an empty separator an empty text gives 0.
  count = 1;
  for (size_t at = 0; (at = s.find(sep, at)) != std::string_view::npos; at += sep.size()) {
    ++count;
  }
  return count;
}

// Must step through the text exactly as PieceCount does, since the count sets the reserved room
// and is what the budget was checked against.
std::vector<Value> Pieces(std::string_view s, std::string_view sep, size_t count) {
  std::vector<Value> pieces;
  // Counted first: a long text's pieces are placed once, not moved through every growth.
  pieces.reserve(count);
  if (sep.empty()) {
    for (size_t i = 0; i < s.size();) {
      const size_t size = base::DecodeRune(s, i).size;
      pieces.push_back(NewStr(s.substr(i, size)));
      i += size;
    }
    return pieces;
  }
  size_t from = 0;
  for (size_t at; (at = s.find(sep, from)) != std::string_view::npos; from = at + sep.size()) {
    pieces.push_back(NewStr(s.substr(from, at - from)));
  }
  // The rest after the last separator is added even when empty: "a," gives "a" and "".
  pieces.push_back(NewStr(s.substr(from)));
  return pieces;
}

}  // namespace

base::Result<Value> SplitToArray(const token::Position& pos, std::string_view s,
                                 std::string_view sep) {
  // Counting needs no storage, so a split that would not fit is refused before any piece is
  // created.
  const size_t count = PieceCount(s, sep);
  if (!ArrayFits(count)) return MemoryBudgetError(pos);
  return Value(NewArray(Pieces(s, sep, count)));
}

// Pads up to a width in characters. Padding "7" at the start to 4 with "ab" leaves 3 missing: one
// whole round of "ab" and a partial "a", giving "aba7".
base::Result<Value> PadString(const token::Position& pos, std::string_view text, types::Kind kind,
                              Args args, bool at_start) {
  const std::string_view name = at_start ? "string.pad_start" : "string.pad_end";
  if (args.empty() || args.size() > 2) {
    return Errorf(pos, "%s bir uzunluk ve istege bagli bir dolgu karakteri bekler", name);
  }
  const auto target = IndexOf(args[0]);
  if (!target) return Errorf(pos, "%s uzunlugu tamsayi olmalidir", name);
  std::string_view pad = " ";
  if (args.size() == 2) {
    const auto t = TextOf(args[1]);
    if (!t) return Errorf(pos, "%s dolgusu metin olmalidir", name);
    // An empty pad could never fill the gap, and both its character count and its byte size are
    // divisors further down.
    if (t->empty()) return Errorf(pos, "%s dolgusu bos olamaz", name);
    pad = *t;
  }
  const int64_t have = static_cast<int64_t>(base::RuneCount(text));
  // Also covers zero and negative widths; past this point the missing count is at least 1.
  if (have >= *target) return Value::Str(text, kind);

  // The padding is `missing` characters of the pad, cycled: whole rounds, then a partial one.
  const int64_t missing = *target - have;
  const std::vector<size_t> starts = RuneStarts(pad);
  const int64_t pad_runes = static_cast<int64_t>(starts.size()) - 1;
  const int64_t rounds = missing / pad_runes;
  // Turns the leftover characters into bytes, so a multi-byte pad character is not cut in half.
  // For a remainder of 0 this is 0.
  const int64_t partial = static_cast<int64_t>(starts[missing % pad_runes]);
  // What the byte limit leaves for whole rounds. Dividing it by the pad size avoids overflow in
  // rounds * pad.size(), and the check precedes any allocation, so a huge width fails cheaply.
  const int64_t room = kMaxBuiltText - static_cast<int64_t>(text.size()) - partial;
  if (room < 0 || rounds > room / static_cast<int64_t>(pad.size())) {
    return Errorf(pos, "%s sonucu cok buyuk (en fazla %d bayt)", name, kMaxBuiltText);
  }
  std::string padding;
  padding.reserve(rounds * pad.size() + partial);
  for (int64_t i = 0; i < rounds; ++i) padding.append(pad);
  padding.append(pad.substr(0, static_cast<size_t>(partial)));
  std::string out = at_start ? padding + std::string(text) : std::string(text) + padding;
  return Value::Str(std::move(out), kind);
}

std::optional<Value> StringMember(const Value& text, std::string_view name) {
  if (name == "length") return NewInt(static_cast<int64_t>(base::RuneCount(text.text())));
  // Gives the same characters as plain text, dropping the sub-kind that the other members
  // preserve.
  if (name == "text") return Value::Str(text.text(), types::Kind::Text);
  return internal::FindMethod(kMethods, text, name);
}

// Looks a method up without a receiver. The length and text members have no table entry and are
// reachable only through StringMember.
MethodBody StringMethodBody(std::string_view name) { return internal::FindBody(kMethods, name); }

}  // namespace tavik::members

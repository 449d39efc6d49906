/*
 * Cuts script text into tokens on demand: each Next skips blanks and comments, then picks a reader
 * by the first character or two. Line, column and byte index move together in Advance, so a
 * token's position and offset name the same place. The text must be checked as UTF-8 beforehand,
 * which Tokenize does itself and a direct user of TokenStream must do. Numbers and durations share
 * one reader, and their values are left to the parser.
 */
#include "kovra/kovql/tokenizer.h"

#include "base/format.h"
#include "base/utf8.h"

namespace kovra::kovql {

namespace base = tavik::base;

int64_t DurationUnit(std::string_view unit) {
  struct Entry {
    std::string_view unit;
    int64_t nanos;
  };
  static constexpr Entry kUnits[] = {
      {"ms", 1'000'000},        {"s", 1'000'000'000},      {"m", 60'000'000'000},
      {"h", 3'600'000'000'000}, {"d", 86'400'000'000'000}, {"w", 604'800'000'000'000},
  };
  for (const Entry& e : kUnits) {
    if (e.unit == unit) return e.nanos;
  }
  return 0;
}

namespace {

bool IsPunct(char32_t c) {
  switch (c) {
    case '(':
    case ')':
    case '{':
    case '}':
    case '[':
    case ']':
    case ',':
    case ':':
    case '.':
    case ';':
      return true;
    default:
      return false;
  }
}

bool IsHex(char32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int HexValue(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  return static_cast<int>(c - 'A' + 10);
}

// Characters past ASCII are left to base, so a number may hold digits that ParseInt64, which reads
// ASCII alone, refuses later in the parser.
bool IsDigit(char32_t c) { return c < 0x80 ? (c >= '0' && c <= '9') : base::IsDigit(c); }
bool IsLetter(char32_t c) {
  return c < 0x80 ? ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') : base::IsLetter(c);
}

}  // namespace

// Walks the script's code points (the text is valid UTF-8), keeping line, column and byte offset.
class TokenStream::Impl {
 public:
  Impl(std::string_view text, Pos start) : text_(text), pos_(start) {}

  base::Result<Token> Next() {
    if (base::Status s = Skip(); !s.ok()) return s.error();
    Token t;
    t.pos = pos_;
    t.offset = idx_;
    if (AtEnd()) return t;
    const char32_t c = Peek(0);
    if (IsPunct(c)) {
      t.kind = TokKind::kPunct;
      t.text.assign(1, static_cast<char>(c));
      Advance();
      return t;
    }
    if (c == '\'' || c == '"') return String(std::move(t));
    if (c == '$') {
      Advance();
      const size_t from = idx_;
      while (!AtEnd() && IsDigit(Peek(0))) Advance();
      if (idx_ == from) return Errorf(t.pos, "expected a parameter number after $ (e.g. $1)");
      t.kind = TokKind::kParam;
      t.text = Slice(from);
      return t;
    }
    // A '-' is only ever the sign of a number, so "3-1" gives two tokens, 3 and -1.
    if (IsDigit(c) || (c == '-' && IsDigit(Peek(1)))) return Number(std::move(t));
    if (IsLetter(c) || c == '_') {
      const size_t from = idx_;
      while (!AtEnd() && (IsLetter(Peek(0)) || IsDigit(Peek(0)) || Peek(0) == '_')) Advance();
      t.kind = TokKind::kIdent;
      t.text = Slice(from);
      return t;
    }
    if (c == '/') return Errorf(t.pos, "regex literals are not supported; write regex('pattern')");
    return Errorf(t.pos, "unexpected character %s", QuoteRune(c));
  }

  // Nothing checks that the two agree: the caller must count `pos` along with `offset`, as
  // ParamObject does, stop between code points and drop tokens it has read ahead.
  void Seek(size_t offset, Pos pos) {
    idx_ = offset;
    pos_ = pos;
  }

 private:
  // The character k places ahead, or 0 past the end.
  char32_t Peek(size_t k) const {
    // Each call decodes again from the current place, which stays cheap as callers look at most
    // three ahead. The 0 past the end is no digit, letter or quote, so lookahead there just fails
    // its test.
    size_t i = idx_;
    for (;;) {
      if (i >= text_.size()) return 0;
      const unsigned char c = static_cast<unsigned char>(text_[i]);
      if (c < 0x80) {
        if (k == 0) return c;
        ++i;
      } else {
        const base::DecodedRune d = base::DecodeRune(text_, i);
        if (k == 0) return d.rune;
        i += static_cast<size_t>(d.size);
      }
      --k;
    }
  }
  bool AtEnd() const { return idx_ >= text_.size(); }

  void Advance() {
    // Must not be called at the end, as the byte is read unchecked. Columns count code points, not
    // bytes: a two-byte 'é' moves the index by 2 and the column by 1.
    const unsigned char c = static_cast<unsigned char>(text_[idx_]);
    if (c == '\n') {
      ++pos_.line;
      pos_.col = 1;
    } else {
      ++pos_.col;
    }
    idx_ += c < 0x80 ? 1 : static_cast<size_t>(base::DecodeRune(text_, idx_).size);
  }

  // Token text of bytes [from, idx_).
  std::string_view Slice(size_t from) const { return text_.substr(from, idx_ - from); }

  base::Status Skip() {
    for (;;) {
      if (AtEnd()) return {};
      // The ### test has to come before the single '#', which would take the opening for a line
      // comment. Blocks do not nest: the next ### closes.
      const char32_t c = Peek(0);
      if (base::IsSpace(c)) {
        Advance();
      } else if (c == '#' && Peek(1) == '#' && Peek(2) == '#') {
        const Pos open = pos_;
        Advance(), Advance(), Advance();
        for (;;) {
          if (AtEnd()) return Errorf(open, "unterminated ### comment block");
          if (Peek(0) == '#' && Peek(1) == '#' && Peek(2) == '#') {
            Advance(), Advance(), Advance();
            break;
          }
          Advance();
        }
      } else if (c == '#' || (c == '/' && Peek(1) == '/')) {
        while (!AtEnd() && Peek(0) != '\n') Advance();
      } else {
        return {};
      }
    }
  }

  // string literal: quote { char | escape } quote
  base::Result<Token> String(Token t) {
    const char32_t quote = Peek(0);
    Advance();
    std::string content;
    for (;;) {
      if (AtEnd() || Peek(0) == '\n') return Errorf(t.pos, "unterminated string");
      const char32_t c = Peek(0);
      Advance();
      // Only the quote that opened the string closes it, so 'say "hi"' needs no escapes. An
      // escaped quote never gets here, being consumed with its backslash below.
      if (c == quote) break;
      if (c != '\\') {
        base::AppendRune(content, c);
        continue;
      }
      if (AtEnd()) return Errorf(t.pos, "unterminated string");
      const char32_t e = Peek(0);
      Advance();
      switch (e) {
        case '"':
        case '\'':
        case '/':
        case '\\':
          content.push_back(static_cast<char>(e));
          break;
        case 'n':
          content.push_back('\n');
          break;
        case 'r':
          content.push_back('\r');
          break;
        case 't':
          content.push_back('\t');
          break;
        case 'u': {
          char32_t v = 0;
          for (size_t k = 0; k < 4; ++k) {
            if (!IsHex(Peek(k))) return Errorf(t.pos, "\\u needs 4 hex digits");
            v = v * 16 + static_cast<char32_t>(HexValue(Peek(k)));
          }
          for (int k = 0; k < 4; ++k) Advance();
          if (v >= 0xD800 && v <= 0xDFFF) v = base::kReplacementChar;
          base::AppendRune(content, v);
          break;
        }
        default:
          // An unknown escape keeps its backslash: '\d' stays two characters, as a regex pattern
          // needs.
          content.push_back('\\');
          base::AppendRune(content, e);
      }
    }
    t.kind = TokKind::kString;
    t.text = std::move(content);
    return t;
  }

  // number: [-] digits{digits|_} [. digits] [(e|E) [+|-] digits] [unit letters]
  base::Result<Token> Number(Token t) {
    const size_t from = idx_;
    if (Peek(0) == '-') Advance();
    while (!AtEnd() && (IsDigit(Peek(0)) || Peek(0) == '_')) Advance();
    // Without a digit after it the '.' is left as punctuation, so a step can follow a number
    // directly.
    if (Peek(0) == '.' && IsDigit(Peek(1))) {
      Advance();
      while (!AtEnd() && IsDigit(Peek(0))) Advance();
    }
    // An 'e' without an exponent falls through to the unit letters, so "2e" is refused as an
    // unknown unit. The two Advance calls take the 'e' and then the sign or first digit.
    if ((Peek(0) == 'e' || Peek(0) == 'E') &&
        (IsDigit(Peek(1)) || ((Peek(1) == '+' || Peek(1) == '-') && IsDigit(Peek(2))))) {
      Advance(), Advance();
      while (!AtEnd() && IsDigit(Peek(0))) Advance();
    }
    const std::string_view number = Slice(from);
    const size_t unit_from = idx_;
    while (!AtEnd() && IsLetter(Peek(0))) Advance();
    const std::string_view unit = Slice(unit_from);
    if (unit.empty()) {
      t.kind = TokKind::kNumber;
      t.text = number;
      return t;
    }
    // ParseDuration divides by the unit's nanoseconds without testing for 0, so unknown units have
    // to stop here.
    if (DurationUnit(unit) == 0) {
      return Errorf(t.pos, "unknown duration unit %q in %s%s (use ms, s, m, h, d, w)", unit, number,
                    unit);
    }
    // The number part may still be a fraction: "1.5h" is a duration token, and ParseDuration
    // refuses it as not whole.
    t.kind = TokKind::kDuration;
    t.text = Slice(from);
    return t;
  }

  std::string_view text_;
  size_t idx_ = 0;
  Pos pos_;
};

TokenStream::TokenStream(std::string_view text, Pos start)
    : impl_(std::make_unique<Impl>(text, start)) {}
// Defined here, where Impl is complete, because unique_ptr cannot delete the type that the header
// only declares.
TokenStream::~TokenStream() = default;
base::Result<Token> TokenStream::Next() { return impl_->Next(); }
void TokenStream::Seek(size_t offset, Pos pos) { impl_->Seek(offset, pos); }

base::Result<std::vector<Token>> Tokenize(std::string_view text) {
  if (!base::IsValidUTF8(text)) return Errorf(Pos{}, "source is not valid UTF-8");
  TokenStream ts(text);
  std::vector<Token> out;
  for (;;) {
    base::Result<Token> t = ts.Next();
    if (!t.ok()) return t.error();
    const bool eof = t->kind == TokKind::kEOF;
    out.push_back(std::move(t.value()));
    if (eof) return out;
  }
}

}  // namespace kovra::kovql

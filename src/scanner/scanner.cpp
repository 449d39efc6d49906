/*
 * Turns source text into a flat token list and a list of errors, deriving INDENT, DEDENT and
 * NEWLINE tokens from the layout. Tokenize builds a one-use Scanner, whose Run loop settles a
 * line's indentation, skips blanks and dispatches on the next byte. What a line feed means depends
 * on state left by earlier tokens: the previous kind, the bracket stack and whether the line held
 * a token at all. An error is recorded beside the tokens and scanning goes on, so one pass can
 * report several. Literals stay views of the source unless decoding or an invalid byte changes
 * their text.
 */
#include "scanner/scanner.h"

#include <charconv>
#include <cstdint>
#include <string>
#include <system_error>
#include <utility>

#include "base/format.h"
#include "base/utf8.h"

namespace tavik::scanner {

std::string Error::Text() const { return base::Sprintf("%s: %s", pos.String(), msg); }

namespace {

using token::Kind;
using token::Position;

// U+FFFD in UTF-8: the text of every byte that is not valid UTF-8.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
// Bracket-stack entry of an open function literal.
constexpr char kFuncMarker = 'f';

bool IsAsciiLetter(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(int c) { return c >= '0' && c <= '9'; }
bool IsNameChar(int c) { return IsAsciiLetter(c) || IsDigit(c) || c == '_'; }
char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string LowerName(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

std::string UpperFirst(std::string_view s) {
  std::string out(s);
  if (!out.empty()) out[0] = AsciiUpper(out[0]);
  return out;
}

// A logical line that ends with one of these goes on at the next physical line.
bool IsContinuingOperator(Kind k) {
  // The test compares enum values, so it relies on Kind listing the continuing operators without a
  // gap from PLUS to OR. A kind inserted in that range would start joining lines. Assignment lies
  // outside it, so `a =` ends its line.
  const int n = static_cast<int>(k);
  return n >= static_cast<int>(Kind::PLUS) && n <= static_cast<int>(Kind::OR);
}

// The state of one pass over one source text. The source is decoded on the fly: positions count
// characters, and each byte that is not valid UTF-8 reads as one U+FFFD.
class Scanner {
 public:
  Scanner(std::string_view file, std::string_view src) : file_(token::InternFile(file)), src_(src) {
    // A capacity guess that saves regrowth, not a limit: 100 bytes of source reserve room for 28
    // tokens.
    out_.tokens.reserve(src.size() / 5 + 8);
  }

  // Needs an rvalue because it moves out_ away at the end, which makes a scanner good for a single
  // run.
  Tokens Run() && {
    while (!AtEnd()) {
      if (at_line_start_) {
        // A line that continues an operator or comma, or lies inside a bracket, may be indented
        // freely. Clearing the flag here keeps the indentation code from running in the middle of
        // that line.
        if (continued_ || depth_ != 0) {
          at_line_start_ = false;
        } else if (!HandleIndent()) {
          // The line is blank or starts with a comment. HandleIndent has cleared at_line_start_,
          // so the next round scans the comment or line feed as ordinary input.
          continue;
        }
      }
      SkipBlanks();
      // ScanToken needs a byte to look at, and the blanks just skipped may have been the last
      // ones.
      if (AtEnd()) break;
      ScanToken();
    }
    Finish();
    return std::move(out_);
  }

 private:
  // ---- reading ----

  bool AtEnd() const { return pos_ >= src_.size(); }
  // The byte `off` places ahead, or -1 past the end.
  int PeekByte(size_t off = 0) const {
    // The cast keeps bytes from 0x80 up positive, so that 0xFF cannot be mistaken for the -1 that
    // marks the end.
    return pos_ + off < src_.size() ? static_cast<unsigned char>(src_[pos_ + off]) : -1;
  }
  Position Here() const { return Position{file_, line_, column_}; }
  // Byte length of the character at pos_; an invalid byte is a character of its own.
  int CharSize() const {
    // ASCII is answered without a call to the decoder.
    if (static_cast<unsigned char>(src_[pos_]) < 0x80) return 1;
    return base::DecodeRune(src_, pos_).size;
  }
  bool ValidAt() const {
    return static_cast<unsigned char>(src_[pos_]) < 0x80 || base::IsValidAt(src_, pos_);
  }
  // The character at pos_ as text: a slice of the source, or U+FFFD for an invalid byte.
  std::string_view CharText() const {
    const int size = CharSize();
    // Size 1 alone does not mean invalid, since ASCII characters have it too; the validity check
    // tells them apart.
    if (size == 1 && !ValidAt()) return kReplacement;
    return src_.substr(pos_, size);
  }
  // One call is one column, however many bytes it covers. A line feed must go through AdvanceLine
  // instead, or later positions would stay on the old line.
  void Advance(int bytes) {
    pos_ += bytes;
    ++column_;
  }
  void AdvanceChar() { Advance(CharSize()); }
  void AdvanceAscii(int n) {
    for (int i = 0; i < n; ++i) Advance(1);
  }
  // Steps past a line feed that belongs to a string, comment or HTML literal as well.
  void AdvanceLine() {
    ++pos_;
    ++line_;
    column_ = 1;
  }
  void SkipBlanks() {
    while (!AtEnd() && (src_[pos_] == ' ' || src_[pos_] == '\t')) Advance(1);
  }

  // ---- output ----

  void Report(Position pos, std::string msg) { out_.errors.push_back({pos, std::move(msg)}); }
  void Append(Kind kind, std::string_view literal, Position pos, bool template_open = false) {
    out_.tokens.push_back(token::Token{kind, literal, pos, template_open});
  }
  // ILLEGAL stands in for "no token yet", so TrackFunc can ask about the previous token at the
  // very start of the source.
  Kind LastKind() const { return out_.tokens.empty() ? Kind::ILLEGAL : out_.tokens.back().kind; }
  void Emit(Kind kind, std::string_view literal, Position pos) {
    // Must come before Append, because TrackFunc judges `func` by the token before it, and
    // LastKind would otherwise return `func` itself.
    if (kind == Kind::FUNC) TrackFunc();
    Append(kind, literal, pos);
    has_token_ = true;
  }
  // Tokens hold views into these strings. A deque does not move its elements when it grows at the
  // end, whereas a vector would move them and leave earlier views dangling, short strings above
  // all.
  std::string_view Keep(std::string text) { return out_.storage.emplace_back(std::move(text)); }

  // ---- layout ----

  // Runs at the first character of a physical line; false for a blank or comment-only line.
  bool HandleIndent() {
    const Position start = Here();
    bool blanks = false;
    bool tabs = false;
    // Counts characters, so a tab is as wide as one blank.
    int64_t width = 0;
    for (int c = PeekByte(); c == ' ' || c == '\t'; c = PeekByte()) {
      (c == ' ' ? blanks : tabs) = true;
      ++width;
      Advance(1);
    }
    at_line_start_ = false;
    const int next = PeekByte();
    // Such a line leaves the open blocks alone, whatever its width. This covers a line that starts
    // with a block comment too, even when code follows the comment on the same line.
    if (next == -1 || next == '\n' || next == '\r' || next == '#') return false;

    if (blanks && tabs) Report(start, "girintide bosluk ve tab birlikte kullanilamaz");
    if (width > 0) {
      // A line that mixes both counts as blank-indented. In a file indented with tabs it therefore
      // gets two errors, one for the mixture and one for the inconsistency.
      const char line_char = tabs && !blanks ? '\t' : ' ';
      if (indent_char_ == 0) {
        // The first indented line that carries code sets the character for the whole file.
        indent_char_ = line_char;
      } else if (indent_char_ != line_char) {
        Report(start,
               base::Sprintf("dosya genelinde girinti karakteri tutarsiz (once %q kullanilmis)",
                             std::string(1, indent_char_)));
      }
    }
    if (width > indents_.back()) {
      indents_.push_back(width);
      Append(Kind::INDENT, {}, start);
    } else if (width < indents_.back()) {
      // One DEDENT per closed block. The size check keeps the bottom 0 in place, so
      // indents_.back() is valid at every call.
      while (indents_.size() > 1 && width < indents_.back()) {
        indents_.pop_back();
        Append(Kind::DEDENT, {}, start);
      }
      // With levels 0, 4, 8 and a new width of 2, both 8 and 4 are popped and 2 differs from the
      // remaining 0. The width 2 is not pushed, so a following line of width 2 opens a block with
      // INDENT.
      if (width != indents_.back()) {
        Report(start, "girinti seviyesi hicbir acik blokla eslesmiyor");
      }
    }
    return true;
  }

  // Keeps the line ends of a function literal's body inside brackets. `func` after `.` is a
  // member name and `func` before `:` an object key; neither opens a literal.
  void TrackFunc() {
    const Kind last = LastKind();
    if (last == Kind::END) {
      // `end func` closes a literal only when its marker is on top. For a declaration outside
      // brackets the stack is empty and nothing happens.
      if (!brackets_.empty() && brackets_.back() == kFuncMarker) brackets_.pop_back();
      return;
    }
    // Outside brackets line ends count anyway, so no marker is needed. Because of this check a
    // marker has a bracket somewhere below it.
    if (brackets_.empty() || last == Kind::DOT || NextNonBlankIs(':')) return;
    brackets_.push_back(kFuncMarker);
  }

  // Looks ahead from pos_ without moving it. TrackFunc runs after the name was consumed, so pos_
  // is already behind `func`. Line feeds are not skipped.
  bool NextNonBlankIs(char want) const {
    size_t i = pos_;
    while (i < src_.size() && (src_[i] == ' ' || src_[i] == '\t')) ++i;
    return i < src_.size() && src_[i] == want;
  }

  void OpenBracket(Kind kind, char c) {
    ++depth_;
    brackets_.push_back(c);
    EmitOperator(kind, 1);
  }

  // Pops the innermost bracket and every function-literal marker left open above it, so a
  // literal that was never closed cannot outlive its bracket.
  void CloseBracket(Kind kind) {
    // A closer with nothing open leaves depth_ at 0 and the stack empty, and still becomes a
    // token.
    if (depth_ > 0) --depth_;
    while (!brackets_.empty() && brackets_.back() == kFuncMarker) brackets_.pop_back();
    if (!brackets_.empty()) brackets_.pop_back();
    EmitOperator(kind, 1);
  }

  bool NewlineSignificant() const {
    // Only the innermost entry decides. In `f(func()` the stack is `(` then the marker, so line
    // ends count again; a further `(` inside the body suspends them until it closes.
    return brackets_.empty() || brackets_.back() == '{' || brackets_.back() == kFuncMarker;
  }

  void Newline() {
    // A line without tokens leaves continued_ as it was, so an operator's continuation reaches
    // across blank and comment lines.
    if (has_token_) {
      const Kind last = LastKind();
      // Inside brackets a trailing comma does not join lines by itself; there NewlineSignificant
      // decides, and a line end after a comma within `{` is kept.
      continued_ = IsContinuingOperator(last) || (last == Kind::COMMA && depth_ == 0);
      if (!continued_ && NewlineSignificant()) Append(Kind::NEWLINE, {}, Here());
    }
    has_token_ = false;
    AdvanceLine();
    at_line_start_ = true;
  }

  void Finish() {
    const Position end = Here();
    // The end of the source ends the line without asking about continuation or open brackets: `a
    // +` still yields a NEWLINE.
    if (has_token_) {
      Append(Kind::NEWLINE, {}, end);
      has_token_ = false;
    }
    // Starts at 1 because the bottom level 0 was opened without an INDENT.
    for (size_t i = 1; i < indents_.size(); ++i) Append(Kind::DEDENT, {}, end);
    Append(Kind::EOF_, {}, end);
  }

  // ---- tokens ----

  void ScanToken() {
    const int c = PeekByte();
    switch (c) {
      case '\r':
        // A carriage return outside a literal yields no token but takes up a column.
        Advance(1);
        return;
      case '\n':
        Newline();
        return;
      case '"':
      case '\'':
        ScanString(static_cast<char>(c));
        return;
      case '#':
        ScanComment();
        return;
      case '$':
        ScanVariable();
        return;
      case '`':
        ScanHTML();
        return;
      default:
        break;
    }
    if (IsAsciiLetter(c) || c == '_') return ScanIdent();
    if (IsDigit(c)) return ScanNumber();
    ScanOperator();
  }

  bool AtBlockMark() const { return PeekByte() == '#' && PeekByte(1) == '#' && PeekByte(2) == '#'; }

  void ScanComment() {
    // A line comment stops in front of the line feed, which then goes through Newline and ends the
    // logical line as usual.
    if (!AtBlockMark()) {
      while (!AtEnd() && src_[pos_] != '\n') AdvanceChar();
      return;
    }
    const Position start = Here();
    AdvanceAscii(3);
    while (!AtEnd()) {
      if (AtBlockMark()) {
        AdvanceAscii(3);
        return;
      }
      if (src_[pos_] == '\n') {
        // A line feed inside a block comment yields no NEWLINE and does not set at_line_start_, so
        // `x = ### a`, a line end and `b ### 1` make one logical line.
        AdvanceLine();
      } else {
        AdvanceChar();
      }
    }
    Report(start, "blok yorumu kapatilmamis (### bekleniyor)");
  }

  std::string_view ScanName() {
    const size_t begin = pos_;
    while (IsNameChar(PeekByte())) Advance(1);
    return src_.substr(begin, pos_ - begin);
  }

  void ScanVariable() {
    const Position start = Here();
    const size_t dollar = pos_;
    // The position includes the `$`, while the literal is the bare name. ScanName accepts digits
    // first, so `$1` is a variable.
    Advance(1);
    const std::string_view name = ScanName();
    if (name.empty()) {
      Report(start, "'$' isaretinden sonra degisken adi bekleniyor");
      Emit(Kind::ILLEGAL, src_.substr(dollar, 1), start);
      return;
    }
    CheckCase(name, start, /*capitalised_ok=*/false);
    Emit(Kind::VAR, name, start);
  }

  void ScanIdent() {
    const Position start = Here();
    const std::string_view text = ScanName();
    const Kind kind = token::LookupIdent(text);
    if (kind != Kind::IDENT) {
      Emit(kind, text, start);
      return;
    }
    // The exact spelling has already failed the keyword lookup, so a match here differs in case.
    // The token stays an IDENT, and `iF` goes on to CheckCase for a second error.
    if (HasUpper(text) && IsKeywordInOtherCase(text)) {
      Report(start, base::Sprintf("keyword'ler yalnizca kucuk harfle yazilir: %q yerine %q", text,
                                  LowerName(text)));
    }
    CheckCase(text, start, /*capitalised_ok=*/true);
    Emit(Kind::IDENT, text, start);
  }

  // Lower-cases on the stack: every keyword is short, so a longer name is never one.
  static bool IsKeywordInOtherCase(std::string_view text) {
    char buf[16];
    // Guards the buffer below. A keyword of more than 16 bytes would go unrecognised here unless
    // the buffer grows with it.
    if (text.size() > sizeof buf) return false;
    for (size_t i = 0; i < text.size(); ++i) buf[i] = AsciiLower(text[i]);
    return token::IsKeyword(std::string_view(buf, text.size()));
  }

  static bool HasUpper(std::string_view s) {
    for (char c : s) {
      if (c >= 'A' && c <= 'Z') return true;
    }
    return false;
  }
  static bool HasLower(std::string_view s) {
    for (char c : s) {
      if (c >= 'a' && c <= 'z') return true;
    }
    return false;
  }

  // Names are all lower case, all upper case, or (class names only) capitalised.
  void CheckCase(std::string_view text, Position pos, bool capitalised_ok) {
    // Names without letters of both cases pass, such as `x1` and `MAX_SIZE`. Getting past this
    // line also proves the text is not empty, which text[0] below needs.
    if (!HasUpper(text) || !HasLower(text)) return;
    if (capitalised_ok && text[0] >= 'A' && text[0] <= 'Z') return;
    Report(pos,
           base::Sprintf("isimler tamamen kucuk harf, tamamen buyuk harf ya da (sinif adlari "
                         "icin) buyuk harfle baslayan bicimde yazilir: %q gecersiz (%q ya da %q)",
                         text, LowerName(text), UpperFirst(text)));
  }

  void ScanNumber() {
    const Position start = Here();
    const size_t begin = pos_;
    while (IsDigit(PeekByte())) Advance(1);
    const size_t int_end = pos_;
    // The dot belongs to the number only if a digit follows, which leaves `1.` as INT and DOT. In
    // `1.2.3` the second dot starts a new token, giving FLOAT 1.2, DOT, INT 3.
    const bool is_float = PeekByte() == '.' && IsDigit(PeekByte(1));
    if (is_float) {
      Advance(1);
      while (IsDigit(PeekByte())) Advance(1);
    }
    const std::string_view text = src_.substr(begin, pos_ - begin);
    const char* first = text.data();
    const char* last = first + text.size();
    if (!is_float) {
      int64_t v = 0;
      // The text is digits only, so overflow is the sole way to fail. The INT token is emitted all
      // the same and keeps the digits as written.
      if (std::from_chars(first, last, v).ec != std::errc()) {
        Report(start, base::Sprintf("tamsayi int64 sinirini asiyor: %q", text));
      }
      Emit(Kind::INT, text, start);
      return;
    }
    double d = 0;
    // Out of range is an overflow only when the whole part is not zero; a tiny fraction
    // underflows towards zero, which is a value.
    if (std::from_chars(first, last, d).ec == std::errc::result_out_of_range &&
        src_.substr(begin, int_end - begin).find_first_not_of('0') != std::string_view::npos) {
      Report(start, base::Sprintf("gecersiz ondalikli sayi: %q", text));
    }
    Emit(Kind::FLOAT, text, start);
  }

  // Collects a literal's value: a slice of the source until something is decoded, then a copy.
  class Collector {
   public:
    Collector(std::string_view src, size_t begin) : src_(src), seg_(begin), begin_(begin) {}
    // Moves the undecoded run [seg, at) into the copy, then appends `text`; the run restarts
    // at `resume`.
    void Replace(size_t at, std::string_view text, size_t resume) {
      if (!decoded_) buf_.reserve(at - begin_ + 16);
      decoded_ = true;
      // For the content `it\'s` the first run `it` is copied, then the quote is appended, and seg_
      // moves to the `s`, which Take adds at the end.
      buf_.append(src_.substr(seg_, at - seg_));
      buf_.append(text);
      seg_ = resume;
    }
    bool decoded() const { return decoded_; }
    std::string_view Slice(size_t end) const { return src_.substr(begin_, end - begin_); }
    std::string Take(size_t end) {
      // Empties the buffer by moving it out, so it may be called once per literal.
      buf_.append(src_.substr(seg_, end - seg_));
      return std::move(buf_);
    }

   private:
    std::string_view src_;
    size_t seg_;
    size_t begin_;
    bool decoded_ = false;
    std::string buf_;
  };

  std::string_view LiteralText(Collector& value, size_t end) {
    // An unchanged literal costs no allocation; a decoded one needs storage that outlives the
    // Collector.
    return value.decoded() ? Keep(value.Take(end)) : value.Slice(end);
  }

  // A non-ASCII character inside a literal: an invalid byte becomes U+FFFD in the value.
  void LiteralChar(Collector& value) {
    if (!ValidAt()) {
      value.Replace(pos_, kReplacement, pos_ + 1);
      Advance(1);
    } else {
      AdvanceChar();
    }
  }

  static char EscapedChar(int c) {
    switch (c) {
      case '"':
        return '"';
      case '\'':
        return '\'';
      case '\\':
        return '\\';
      case '`':
        return '`';
      case 'n':
        return '\n';
      case 'r':
        return '\r';
      case 't':
        return '\t';
      default:
        // Means "unknown escape". That works because no known escape decodes to a zero byte.
        return 0;
    }
  }

  void ScanString(char quote) {
    const Position start = Here();
    Advance(1);
    Collector value(src_, pos_);
    while (!AtEnd()) {
      const int c = PeekByte();
      if (c == quote) {
        // Taken before the closing quote is consumed, since pos_ marks the end of the value.
        const std::string_view literal = LiteralText(value, pos_);
        Advance(1);
        Emit(Kind::STRING, literal, start);
        return;
      }
      if (c == '\n') {
        AdvanceLine();
      } else if (c == '\\') {
        const size_t backslash = pos_;
        Advance(1);
        if (AtEnd()) {
          // Drops the lone backslash from the value. The loop then ends in the error for an
          // unclosed string.
          value.Replace(backslash, {}, pos_);
          break;
        }
        ScanEscape(value, backslash);
      } else if (c >= 0x80) {
        LiteralChar(value);
      } else {
        Advance(1);
      }
    }
    Report(start, base::Sprintf("string kapatilmamis (%q bekleniyor)", std::string(1, quote)));
    Emit(Kind::STRING, LiteralText(value, pos_), start);
  }

  // At the character after a backslash.
  void ScanEscape(Collector& value, size_t backslash) {
    const int c = PeekByte();
    if (const char decoded = EscapedChar(c)) {
      value.Replace(backslash, std::string_view(&decoded, 1), pos_ + 1);
      Advance(1);
      return;
    }
    // Unknown: report it and keep the character itself.
    const std::string_view text = CharText();
    // Points at the character behind the backslash, not at the backslash: for `"a\qb"` at the
    // start of a line that is column 4.
    Report(Here(), base::Sprintf("bilinmeyen kacis dizisi: \\%s", text));
    const size_t size = CharSize();
    value.Replace(backslash, text, pos_ + size);
    // An escaped line feed stays in the value, but the line count has to follow it.
    if (c == '\n') {
      AdvanceLine();
    } else {
      Advance(size);
    }
  }

  void ScanHTML() {
    const Position start = Here();
    Advance(1);
    Collector value(src_, pos_);
    while (!AtEnd()) {
      const int c = PeekByte();
      // A backslash has no special meaning here, so a backtick cannot be escaped and the next one
      // closes the literal.
      if (c == '`') {
        const std::string_view literal = LiteralText(value, pos_);
        Advance(1);
        const int next = PeekByte();
        // The flag is set when a name or variable touches the closing backtick: `<b>` followed
        // directly by x sets it, while a blank or a digit in between does not.
        Append(Kind::HTML, literal, start, IsAsciiLetter(next) || next == '_' || next == '$');
        // Append is called directly to pass the flag, so the bookkeeping that Emit would do is
        // repeated here.
        has_token_ = true;
        return;
      }
      if (c == '\n') {
        AdvanceLine();
      } else if (c >= 0x80) {
        LiteralChar(value);
      } else {
        Advance(1);
      }
    }
    Report(start, "HTML blogu kapatilmamis (` bekleniyor)");
    Append(Kind::HTML, LiteralText(value, pos_), start);
    has_token_ = true;
  }

  void EmitOperator(Kind kind, int length) {
    const Position start = Here();
    const std::string_view text = src_.substr(pos_, length);
    AdvanceAscii(length);
    Emit(kind, text, start);
  }

  // A character that is refused alone; it becomes an ILLEGAL token.
  void Refuse(std::string_view msg) {
    // Reported first, while Here() is still the position of the refused character.
    Report(Here(), std::string(msg));
    EmitOperator(Kind::ILLEGAL, 1);
  }

  void ScanOperator() {
    const int c = PeekByte();
    const int next = PeekByte(1);
    switch (c) {
      case '!':
        // Two-character forms are tested before the single one; the other way round `!=` would
        // come out as a refused `!` and an ASSIGN.
        if (next == '=') return EmitOperator(Kind::NOT_EQ, 2);
        return Refuse("'!' tek basina kullanilamaz; olumsuzlama icin 'not' kullanin");
      case '&':
        if (next == '&') return EmitOperator(Kind::AND, 2);
        return Refuse("tek '&' yok; 've' icin 'and' ya da '&&' yazin");
      case '|':
        if (next == '|') return EmitOperator(Kind::OR, 2);
        return Refuse("tek '|' yok; 'veya' icin 'or' ya da '||' yazin");
      case '*':
        return next == '=' ? EmitOperator(Kind::CONST_ASSIGN, 2) : EmitOperator(Kind::STAR, 1);
      case '<':
        return next == '=' ? EmitOperator(Kind::LT_EQ, 2) : EmitOperator(Kind::LT, 1);
      case '=':
        return next == '=' ? EmitOperator(Kind::EQ, 2) : EmitOperator(Kind::ASSIGN, 1);
      case '>':
        return next == '=' ? EmitOperator(Kind::GT_EQ, 2) : EmitOperator(Kind::GT, 1);
      case '%':
        return EmitOperator(Kind::PERCENT, 1);
      case '+':
        return EmitOperator(Kind::PLUS, 1);
      case '-':
        return EmitOperator(Kind::MINUS, 1);
      case '/':
        return EmitOperator(Kind::SLASH, 1);
      case ',':
        return EmitOperator(Kind::COMMA, 1);
      case '.':
        return EmitOperator(Kind::DOT, 1);
      case ':':
        return EmitOperator(Kind::COLON, 1);
      case ';':
        return EmitOperator(Kind::SEMICOLON, 1);
      case '?':
        return EmitOperator(Kind::QUESTION, 1);
      case '(':
        return OpenBracket(Kind::LPAREN, '(');
      case '[':
        return OpenBracket(Kind::LBRACKET, '[');
      case '{':
        return OpenBracket(Kind::LBRACE, '{');
      case ')':
        return CloseBracket(Kind::RPAREN);
      case ']':
        return CloseBracket(Kind::RBRACKET);
      case '}':
        return CloseBracket(Kind::RBRACE);
      default:
        break;
    }
    const Position start = Here();
    // Read before AdvanceChar, which moves pos_ off the character. For an invalid byte the literal
    // views the constant kReplacement, not the source.
    const std::string_view text = CharText();
    Report(start, base::Sprintf("beklenmeyen karakter: %q", text));
    AdvanceChar();
    Emit(Kind::ILLEGAL, text, start);
  }

  const std::string* file_;
  std::string_view src_;
  size_t pos_ = 0;
  int64_t line_ = 1;
  int64_t column_ = 1;
  // Widths of the open blocks, strictly increasing from the permanent 0 at the bottom.
  std::vector<int64_t> indents_{0};
  char indent_char_ = 0;  // unset until the first indented line
  // Number of real brackets open, which equals the entries of brackets_ without the function
  // markers. Indentation goes by this count, so a literal's body inside brackets gets NEWLINE but
  // no INDENT or DEDENT.
  int64_t depth_ = 0;
  std::string brackets_;  // '(', '[', '{' per open bracket; kFuncMarker per open literal
  bool at_line_start_ = true;
  // Whether the current logical line has produced a token other than layout; without one its end
  // yields no NEWLINE.
  bool has_token_ = false;
  // Set by Newline when the line just ended goes on; holds until the next line that has a token
  // ends.
  bool continued_ = false;
  Tokens out_;
};

}  // namespace

Tokens Tokenize(std::string_view file, std::string_view src) { return Scanner(file, src).Run(); }

}  // namespace tavik::scanner

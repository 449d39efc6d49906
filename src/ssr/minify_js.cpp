/*
 * Walks the source once and gathers the current output line in a buffer, which goes to the result,
 * trailing blanks cut, at a line feed, at a block comment that spans lines and at the end.
 * Literals and regular expressions are copied whole, so comment marks inside them survive. Whether
 * a slash divides or opens a regular expression depends on the last significant byte and the line
 * so far, so a new kind of token must update both.
 */
#include <array>
#include <string>
#include <string_view>

#include "ssr/minify.h"
#include "ssr/minify_bytes.h"

namespace tavik::ssr {
namespace {

using minify_bytes::IsIdentByte;

// Words after which a "/" starts a regular expression rather than a division.
constexpr std::array<std::string_view, 14> kRegexKeywords = {
    "return", "typeof", "instanceof", "in", "of",   "new",   "delete",
    "void",   "throw",  "case",       "do", "else", "yield", "await"};

constexpr bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimRightBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool EndsWithKeyword(std::string_view line) {
  line = TrimRightBlanks(line);
  for (const std::string_view kw : kRegexKeywords) {
    if (!line.ends_with(kw)) continue;
    const size_t start = line.size() - kw.size();
    // The byte before the word must not belong to a name: "return" matches, "xreturn" does not, so
    // "xreturn / 2" stays a division.
    if (start == 0 || !IsIdentByte(line[start - 1])) return true;
  }
  return false;
}

// `previous` is the last significant byte, 0 when there has been none.
bool RegexCanStart(char previous, std::string_view line) {
  if (IsIdentByte(previous)) return EndsWithKeyword(line);
  return previous != ')' && previous != ']' && previous != '}';
}

// End of the regular expression whose opening "/" is at `p`, flags included.
size_t RegexEnd(std::string_view src, size_t p) {
  bool in_class = false;
  for (size_t i = p + 1; i < src.size(); ++i) {
    const char c = src[i];
    if (c == '\\') {
      ++i;
    } else if (c == '\n') {
      // No closing slash on this line, so only the "/" is taken and the rest is scanned as plain
      // code.
      return p + 1;
    } else if (c == '[') {
      in_class = true;
    } else if (c == ']') {
      in_class = false;
    } else if (c == '/' && !in_class) {
      size_t j = i + 1;
      while (j < src.size() && IsIdentByte(src[j])) ++j;
      return j;
    }
  }
  return src.size();
}

// End of the string or template literal whose quote is at `p`.
size_t LiteralEnd(std::string_view src, size_t p) {
  const char quote = src[p];
  for (size_t i = p + 1; i < src.size(); ++i) {
    if (src[i] == '\\') {
      ++i;
    } else if (src[i] == quote) {
      return i + 1;
    }
  }
  return src.size();
}

// Holds only a view of the source, which must outlive the object. Run consumes the object because
// it moves the output away.
class JsMinifier {
 public:
  explicit JsMinifier(std::string_view src) : src_(src) { out_.reserve(src.size()); }

  std::string Run() && {
    size_t p = 0;
    while (p < src_.size()) p = Step(p);
    Flush();
    return std::move(out_);
  }

 private:
  size_t Step(size_t p) {
    const char c = src_[p];
    if (c == '\n') {
      Flush();
      return p + 1;
    }
    if (c == '\r') return p + 1;
    // Both comment forms must be tested before the regular expression, as they too begin with a
    // slash.
    if (src_.compare(p, 2, "//") == 0) {
      const size_t nl = src_.find('\n', p + 2);
      // The line feed is left for the next step, which flushes the line.
      return nl == std::string_view::npos ? src_.size() : nl;
    }
    if (src_.compare(p, 2, "/*") == 0) return BlockComment(p);
    if (c == '"' || c == '\'' || c == '`') {
      const size_t end = LiteralEnd(src_, p);
      line_ += src_.substr(p, end - p);
      last_ = c;
      return end;
    }
    if (c == '/' && RegexCanStart(last_, line_)) {
      const size_t end = RegexEnd(src_, p);
      line_ += src_.substr(p, end - p);
      last_ = '/';
      return end;
    }
    // Only leading blanks go here; later ones stay until Flush trims the end.
    if (IsBlank(c) && line_.empty()) return p + 1;
    line_.push_back(c);
    if (!IsBlank(c)) last_ = c;
    return p + 1;
  }

  size_t BlockComment(size_t p) {
    const size_t close = src_.find("*/", p + 2);
    if (close == std::string_view::npos) return src_.size();
    const size_t next = close + 2;
    if (src_.substr(p, close - p).find('\n') != std::string_view::npos) {
      Flush();
    } else if (!line_.empty() && !IsBlank(line_.back()) && next < src_.size() &&
               !IsBlank(src_[next]) && src_[next] != '\n' && src_[next] != '\r') {
      // A comment separates tokens like a blank does: "a/**/b" must not become "ab".
      line_.push_back(' ');
    }
    return next;
  }

  // Leaves last_ alone, so in "a\n/ b" the slash still sees the "a" and divides.
  void Flush() {
    const std::string_view kept = TrimRightBlanks(line_);
    if (!kept.empty()) {
      out_ += kept;
      out_.push_back('\n');
    }
    line_.clear();
  }

  std::string_view src_;
  std::string out_;
  std::string line_;
  char last_ = 0;
};

}  // namespace

std::string MinifyJS(std::string_view source) { return JsMinifier(source).Run(); }

}  // namespace tavik::ssr

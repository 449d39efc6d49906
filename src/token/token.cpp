/*
 * Turns token kinds into display text, words into keyword kinds and source positions into
 * printable text. Kind names come from a table indexed by the kind's number, while keyword lookup
 * runs the other way over a table of its own. File names are kept in one process-wide set, so a
 * position carries just a pointer and stays cheap to copy.
 */
#include "token/token.h"

#include <array>
#include <mutex>
#include <unordered_set>

#include "base/format.h"

namespace tavik::token {

namespace {

// Entry i names the kind numbered i, so the order must follow the enum: ASSIGN is 11 and finds
// "=". Too few initializers would still compile and leave empty names at the end.
constexpr std::array<std::string_view, kKindCount> kNames = {
    "ILLEGAL",    "EOF",   "NEWLINE",  "INDENT",  "DEDENT", "IDENT",   "VAR",     "INT",  "FLOAT",
    "STRING",     "HTML",  "=",        "*=",      "+",      "-",       "*",       "/",    "%",
    "==",         "!=",    "<",        ">",       "<=",     ">=",      "and",     "or",   "not",
    "(",          ")",     "{",        "}",       "[",      "]",       ",",       ":",    ".",
    "?",          ";",     "package",  "use",     "new",    "as",      "if",      "then", "else",
    "end",        "for",   "while",    "with",    "func",   "return",  "in",      "true", "false",
    "null",       "break", "continue", "try",     "catch",  "finally", "switch",  "case", "default",
    "javascript", "class", "static",   "dynamic", "module", "self",    "use_lib",
};

struct KeywordEntry {
  std::string_view text;
  Kind kind;
};

constexpr KeywordEntry kKeywords[] = {
    {"package", Kind::PACKAGE},
    {"use", Kind::USE},
    {"new", Kind::NEW},
    {"as", Kind::AS},
    {"if", Kind::IF},
    {"then", Kind::THEN},
    {"else", Kind::ELSE},
    {"end", Kind::END},
    {"for", Kind::FOR},
    {"while", Kind::WHILE},
    {"with", Kind::WITH},
    {"func", Kind::FUNC},
    {"return", Kind::RETURN},
    {"in", Kind::IN},
    {"true", Kind::TRUE},
    {"false", Kind::FALSE},
    {"null", Kind::NULL_},
    {"break", Kind::BREAK},
    {"continue", Kind::CONTINUE},
    {"try", Kind::TRY},
    {"catch", Kind::CATCH},
    {"finally", Kind::FINALLY},
    {"switch", Kind::SWITCH},
    {"case", Kind::CASE},
    {"default", Kind::DEFAULT},
    {"javascript", Kind::JAVASCRIPT},
    {"class", Kind::CLASS},
    {"static", Kind::STATIC},
    {"dynamic", Kind::DYNAMIC},
    {"module", Kind::MODULE},
    {"self", Kind::SELF},
    {"use_lib", Kind::USE_LIB},
    {"and", Kind::AND},
    {"or", Kind::OR},
    {"not", Kind::NOT},
};

}  // namespace

std::string_view KindName(Kind k) {
  auto i = static_cast<size_t>(k);
  return i < kNames.size() ? kNames[i] : std::string_view();
}

std::string KindString(Kind k) {
  auto i = static_cast<size_t>(k);
  // 70 is the first number past the table and gives "Kind(70)".
  if (i < kNames.size()) return std::string(kNames[i]);
  return base::Sprintf("Kind(%d)", static_cast<int>(i));
}

// The length limits come from the table, with "as" at 2 and "javascript" at 10. A longer keyword
// needs the upper limit raised, or it comes back as IDENT.
Kind LookupIdent(std::string_view text) {
  // Keywords are short lower-case words; a linear scan over 35 entries beats hashing here.
  if (text.size() < 2 || text.size() > 10 || text[0] < 'a' || text[0] > 'z') return Kind::IDENT;
  for (const auto& e : kKeywords) {
    if (e.text == text) return e.kind;
  }
  return Kind::IDENT;
}

bool IsKeyword(std::string_view text) { return LookupIdent(text) != Kind::IDENT; }

const std::string* InternFile(std::string_view path) {
  static std::mutex mu;
  static std::unordered_set<std::string> files;  // node-based: element addresses stay put
  // The set is shared by all callers, and the emplace below is both lookup and insert, so one lock
  // covers both.
  std::lock_guard lock(mu);
  // A path seen before inserts nothing and yields the address of the string already stored.
  return &*files.emplace(path).first;
}

std::string Position::String() const {
  // A null file and an interned empty path both give an empty view, so both print without a name.
  if (File().empty()) return base::Sprintf("%d:%d", line, column);
  return base::Sprintf("%s:%d:%d", File(), line, column);
}

}  // namespace tavik::token

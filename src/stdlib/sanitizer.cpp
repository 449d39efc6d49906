#include "stdlib/sanitizer.h"

#include <re2/re2.h>

#include <array>
#include <map>
#include <memory>
#include <vector>

#include "ssr/escape.h"

namespace tavik::stdlib {

namespace {

using AttrList = std::vector<std::string_view>;

// The tags that stay, each with the attributes it keeps.
const std::map<std::string_view, AttrList, std::less<>>& AllowedTags() {
  static const std::map<std::string_view, AttrList, std::less<>> kTags = {
      {"p", {}},
      {"br", {}},
      {"strong", {}},
      {"b", {}},
      {"em", {}},
      {"i", {}},
      {"u", {}},
      {"s", {}},
      {"blockquote", {}},
      {"code", {}},
      {"pre", {}},
      {"ul", {}},
      {"ol", {}},
      {"li", {}},
      {"h1", {}},
      {"h2", {}},
      {"h3", {}},
      {"h4", {}},
      {"hr", {}},
      {"a", {"href", "title"}},
      {"img", {"src", "alt", "title"}},
  };
  return kTags;
}

bool IsVoid(std::string_view tag) { return tag == "br" || tag == "hr" || tag == "img"; }

// Byte-wise patterns: tag and attribute names stay ASCII, and bytes that are not UTF-8 are
// matched like any other. Matching is linear in the text (no backtracking).
std::unique_ptr<const RE2> Compile(std::string_view pattern) {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  return std::make_unique<const RE2>(pattern, options);
}

const RE2& TagPattern() {
  static const std::unique_ptr<const RE2> re =
      Compile(R"re((?is)</?([a-z][a-z0-9]*)((?:[^>"']|"[^"]*"|'[^']*')*)>)re");
  return *re;
}

const RE2& AttrPattern() {
  static const std::unique_ptr<const RE2> re =
      Compile(R"re((?is)([a-z_:][-a-z0-9_:.]*)\s*=\s*("[^"]*"|'[^']*'|[^\s"'>]+))re");
  return *re;
}

// The element with its content (shortest), then an opening tag left without its closing tag.
struct ElementPatterns {
  std::unique_ptr<const RE2> element;
  std::unique_ptr<const RE2> opening;
};
ElementPatterns MakeElementPatterns(std::string_view name) {
  const std::string n(name);
  return {Compile("(?is)<" + n + R"(\b[^>]*>.*?</)" + n + R"(\s*>)"),
          Compile("(?is)<" + n + R"(\b[^>]*>)")};
}

void StripElement(std::string& html, const ElementPatterns& p) {
  RE2::GlobalReplace(&html, *p.element, "");
  RE2::GlobalReplace(&html, *p.opening, "");
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool IsAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool IsAttrNameChar(char c) {
  return IsAsciiAlnum(c) || c == '-' || c == '_' || c == ':' || c == '.';
}
bool IsPatternSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The two groups of a match are read off the whole match, which spares the regular-expression
// library its slower sub-match pass. Both name repetitions are greedy and nothing that may follow
// a name can continue it, so a name is the longest run of its characters.
struct Groups {
  std::string_view name;
  std::string_view rest;
};

// "<" or "</", the name (letters and digits), then the attribute text up to the final ">".
Groups TagGroups(std::string_view tag) {
  const size_t start = tag[1] == '/' ? 2 : 1;
  size_t end = start;
  while (end < tag.size() && IsAsciiAlnum(tag[end])) ++end;
  return {tag.substr(start, end - start), tag.substr(end, tag.size() - 1 - end)};
}

// The name, blanks, "=", blanks, then the value.
Groups AttrGroups(std::string_view attr) {
  size_t end = 0;
  while (end < attr.size() && IsAttrNameChar(attr[end])) ++end;
  size_t value = end;
  while (value < attr.size() && IsPatternSpace(attr[value])) ++value;
  ++value;  // the one "="
  while (value < attr.size() && IsPatternSpace(attr[value])) ++value;
  return {attr.substr(0, end), attr.substr(value)};
}

void AppendAttrs(std::string& out, std::string_view attrs, const AttrList& allowed) {
  if (allowed.empty()) return;
  const RE2& re = AttrPattern();
  re2::StringPiece m;
  size_t pos = 0;
  while (pos <= attrs.size() && re.Match(attrs, pos, attrs.size(), RE2::UNANCHORED, &m, 1)) {
    pos = static_cast<size_t>(m.data() + m.size() - attrs.data());
    const Groups g = AttrGroups(std::string_view(m));
    const std::string name = AsciiLower(g.name);
    bool keep = false;
    for (std::string_view a : allowed) keep = keep || a == name;
    if (!keep) continue;
    std::string_view value = g.rest;
    while (!value.empty() && (value.front() == '"' || value.front() == '\'')) {
      value.remove_prefix(1);
    }
    while (!value.empty() && (value.back() == '"' || value.back() == '\'')) value.remove_suffix(1);
    if ((name == "href" || name == "src") && !SafeURL(value)) continue;
    out += ' ';
    out += name;
    out += "=\"";
    ssr::AppendEscapedText(out, value);
    out += '"';
  }
}

// The length of a Unicode white-space character at the front (or, with `back`, the end) of
// `s`, or 0.
size_t SpaceAt(std::string_view s, bool back) {
  static constexpr std::string_view kWide[] = {"\u0085", "\u00a0", "\u1680", "\u2000", "\u2001",
                                               "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
                                               "\u2007", "\u2008", "\u2009", "\u200a", "\u2028",
                                               "\u2029", "\u202f", "\u205f", "\u3000"};
  if (s.empty()) return 0;
  const char c = back ? s.back() : s.front();
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  for (std::string_view w : kWide) {
    if (back ? s.ends_with(w) : s.starts_with(w)) return w.size();
  }
  return 0;
}

}  // namespace

bool SafeURL(std::string_view url) {
  while (size_t n = SpaceAt(url, false)) url.remove_prefix(n);
  while (size_t n = SpaceAt(url, true)) url.remove_suffix(n);
  std::string clean;
  clean.reserve(url.size());
  for (const char c : url) {
    // Browsers drop tabs and line breaks inside a URL: "java\tscript:" is still a scheme.
    if (static_cast<unsigned char>(c) > 0x20) clean += c;
  }
  clean = AsciiLower(clean);
  const size_t colon = clean.find(':');
  if (colon == std::string::npos) return true;
  const std::string_view scheme = std::string_view(clean).substr(0, colon);
  if (scheme.find('/') != std::string_view::npos) return true;
  return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
}

std::string SanitizeHTML(std::string_view input) {
  static const ElementPatterns kScript = MakeElementPatterns("script");
  static const ElementPatterns kStyle = MakeElementPatterns("style");
  std::string html(input);
  StripElement(html, kScript);
  StripElement(html, kStyle);

  const RE2& re = TagPattern();
  const std::string_view text = html;
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  re2::StringPiece m;
  size_t pos = 0;
  while (pos < text.size() && re.Match(text, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
    const std::string_view tag(m);
    const size_t start = static_cast<size_t>(tag.data() - text.data());
    ssr::AppendEscapedText(out, text.substr(pos, start - pos));
    pos = start + tag.size();

    const Groups g = TagGroups(tag);
    const std::string name = AsciiLower(g.name);
    const auto allowed = AllowedTags().find(name);
    if (allowed == AllowedTags().end()) {
      ssr::AppendEscapedText(out, tag);
    } else if (tag.starts_with("</")) {
      if (!IsVoid(name)) out += "</" + name + ">";
    } else {
      out += '<';
      out += name;
      AppendAttrs(out, g.rest, allowed->second);
      out += '>';
    }
  }
  ssr::AppendEscapedText(out, text.substr(pos));
  return out;
}

}  // namespace tavik::stdlib

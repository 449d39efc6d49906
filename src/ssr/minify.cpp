/*
 * Shrinks HTML in one pass from left to right, dropping comments and the white space next to block
 * tags. Minify takes a comment, a preserved element, a tag or a single text byte at a time and
 * carries two flags between them: whether white space is waiting, and whether a block tag was the
 * last thing written. Tags go through MinifyTag and preserved regions through MinifyPreserved,
 * which hands JavaScript to MinifyJS.
 */
#include "ssr/minify.h"

#include <algorithm>
#include <array>
#include <optional>

#include "base/utf8.h"
#include "ssr/minify_bytes.h"

namespace tavik::ssr {
namespace {

using minify_bytes::AsciiLower;
using minify_bytes::HasFoldAt;
using minify_bytes::IsSpace;

// White space next to these tags can show on the page, so one blank of it stays.
constexpr std::array<std::string_view, 41> kInlineTags = {
    "a",        "abbr", "b",      "bdi",   "bdo",    "br",      "button",   "cite", "code",
    "data",     "del",  "dfn",    "em",    "i",      "img",     "input",    "ins",  "kbd",
    "label",    "map",  "mark",   "meter", "output", "picture", "progress", "q",    "ruby",
    "s",        "samp", "select", "small", "span",   "strong",  "sub",      "sup",  "svg",
    "textarea", "time", "u",      "var",   "wbr"};

// Attributes whose values are blank-separated token lists.
constexpr std::array<std::string_view, 14> kTokenListAttrs = {
    "class",         "rel",       "ping",        "sandbox",         "headers",
    "itemprop",      "srcset",    "sizes",       "aria-labelledby", "aria-describedby",
    "aria-controls", "aria-owns", "aria-flowto", "accesskey"};

// Elements whose content is copied as written; tried in this order.
constexpr std::array<std::string_view, 4> kPreserved = {"pre", "textarea", "script", "style"};

template <size_t N>
bool Contains(const std::array<std::string_view, N>& table, std::string_view name) {
  return std::find(table.begin(), table.end(), name) != table.end();
}

bool IsInline(std::string_view name) { return Contains(kInlineTags, name); }

// End of the tag starting at `p` (its "<"): just after the ">" outside quotes, or the input's end.
size_t TagEnd(std::string_view html, size_t p) {
  char quote = 0;
  for (size_t i = p + 1; i < html.size(); ++i) {
    const char c = html[i];
    if (quote != 0) {
      // Only the same kind of quote closes, so the apostrophe in title="it's > that" does not end
      // the value.
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i + 1;
    }
  }
  return html.size();
}

std::string TagName(std::string_view html, size_t p) {
  size_t i = p + 1;
  // With the slash skipped, an opening and a closing tag yield the same name, so Minify judges
  // both alike.
  if (i < html.size() && html[i] == '/') ++i;
  size_t j = i;
  while (j < html.size() && !IsSpace(html[j]) && html[j] != '/' && html[j] != '>') ++j;
  return base::ToLower(html.substr(i, j - i));
}

// The attribute name written just before a trailing "=", lower-cased; empty otherwise.
std::string AttrNameBefore(std::string_view out) {
  if (out.empty() || out.back() != '=') return "";
  const size_t end = out.size() - 1;
  size_t start = end;
  while (start > 0) {
    const char c = out[start - 1];
    if (IsSpace(c) || c == '"' || c == '\'' || c == '/' || c == '<') break;
    --start;
  }
  return base::ToLower(out.substr(start, end - start));
}

std::string CollapseSpaces(std::string_view value) {
  std::string out;
  bool blank = false;
  for (const char c : value) {
    if (IsSpace(c)) {
      blank = true;
      continue;
    }
    // The blank waits for a following byte, so leading and trailing ones vanish: "  a   b "
    // becomes "a b".
    if (blank && !out.empty()) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

// Rewrites one tag, cutting each run of white space outside quotes to at most one blank. Quoted
// values are copied byte for byte, except token lists, which are held in buffered until the
// closing quote and collapsed then.
std::string MinifyTag(std::string_view tag) {
  std::string out;
  std::string buffered;
  char quote = 0;
  bool token_list = false;
  bool pending_blank = false;
  for (const char c : tag) {
    if (quote != 0) {
      if (c == quote) {
        if (token_list) out += CollapseSpaces(buffered);
        buffered.clear();
        out.push_back(c);
        quote = 0;
      } else if (token_list) {
        buffered.push_back(c);
      } else {
        out.push_back(c);
      }
      continue;
    }
    if (IsSpace(c)) {
      pending_blank = true;
      continue;
    }
    if (pending_blank && c != '>' && c != '/') out.push_back(' ');
    if (c == '"' || c == '\'') {
      quote = c;
      // The name is read back from what was already written. A blank between the "=" and the quote
      // is in out by now, so no name is found and the value is copied as it stands.
      token_list = Contains(kTokenListAttrs, AttrNameBefore(out));
    }
    out.push_back(c);
    pending_blank = false;
  }
  // Non-empty only when the tag ended inside a token list's quotes; the text is then kept
  // uncollapsed.
  out += buffered;
  return out;
}

// The preserved element whose opening tag starts at `p`, if any.
std::optional<std::string_view> PreservedTagAt(std::string_view html, size_t p) {
  if (p >= html.size() || html[p] != '<') return std::nullopt;
  for (const std::string_view name : kPreserved) {
    if (!HasFoldAt(html, p + 1, name)) continue;
    const size_t after = p + 1 + name.size();
    // The name has to end here, otherwise a tag named "preview" would pass for "pre".
    if (after == html.size() || IsSpace(html[after]) || html[after] == '/' || html[after] == '>') {
      return name;
    }
  }
  return std::nullopt;
}

// End of the region from the opening tag at `p` through the matching closing tag.
size_t PreservedRegionEnd(std::string_view html, size_t p, std::string_view name) {
  const size_t e = TagEnd(html, p);
  if (e >= 2 && html[e - 2] == '/') return e;
  for (size_t i = html.find('<', e); i != std::string_view::npos; i = html.find('<', i + 1)) {
    if (i + 1 < html.size() && html[i + 1] == '/' && HasFoldAt(html, i + 2, name)) {
      return TagEnd(html, i);
    }
  }
  return html.size();
}

std::string_view TrimBytes(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool IsJavaScriptType(std::string_view type) {
  std::string t(TrimBytes(type));
  for (char& c : t) c = AsciiLower(c);
  // An empty type counts as JavaScript. A type with parameters, such as "text/javascript;
  // charset=utf-8", matches none of these, so its script is copied unchanged.
  return t.empty() || t == "module" || t == "text/javascript" || t == "text/ecmascript" ||
         t == "application/javascript" || t == "application/ecmascript";
}

// Value of attribute `name` (lower-case) in a tag's text, matched without regard to case.
std::optional<std::string_view> TagAttr(std::string_view tag, std::string_view name) {
  size_t from = 0;
  while (true) {
    size_t hit = std::string_view::npos;
    for (size_t i = from; i + name.size() <= tag.size(); ++i) {
      // White space must come before the name, so "data-type" is not taken for "type".
      if ((i == 0 || IsSpace(tag[i - 1])) && HasFoldAt(tag, i, name)) {
        hit = i;
        break;
      }
    }
    if (hit == std::string_view::npos) return std::nullopt;
    size_t j = hit + name.size();
    if (tag.size() - j < 2) return std::nullopt;
    while (j < tag.size() && IsSpace(tag[j])) ++j;
    if (j >= tag.size() || tag[j] != '=') {
      // Either a longer name or an attribute without a value: in "type2=x type=module" the search
      // goes on after the first "type" and returns "module".
      from = hit + name.size();
      continue;
    }
    ++j;
    while (j < tag.size() && IsSpace(tag[j])) ++j;
    if (j >= tag.size()) return std::nullopt;
    if (tag[j] == '"' || tag[j] == '\'') {
      const size_t close = tag.find(tag[j], j + 1);
      if (close == std::string_view::npos) return std::nullopt;
      return tag.substr(j + 1, close - j - 1);
    }
    size_t k = j;
    while (k < tag.size() && !IsSpace(tag[k]) && tag[k] != '>') ++k;
    if (k == j) return std::nullopt;
    return tag.substr(j, k - j);
  }
}

std::string MinifyPreserved(std::string_view region, std::string_view name) {
  if (name != "script") return std::string(region);
  const size_t i = TagEnd(region, 0);
  if (i >= region.size()) return std::string(region);
  const std::string_view open = region.substr(0, i);
  const std::optional<std::string_view> type = TagAttr(open, "type");
  // A script without a type goes on to MinifyJS, as HTML takes it for JavaScript; data such as
  // "application/ld+json" stays as written.
  if (type && !IsJavaScriptType(*type)) return std::string(region);
  const size_t close = region.rfind("</");
  if (close == std::string_view::npos || close < i) return std::string(region);
  std::string out(open);
  out += MinifyJS(region.substr(i, close - i));
  out += region.substr(close);
  return out;
}

}  // namespace

std::string Minify(std::string_view html) {
  std::string out;
  out.reserve(html.size());
  // Starts as if after a block tag, so white space at the head of the input is dropped.
  bool after_block = true;
  // White space is only noted, then written as one blank once the next piece shows that it
  // matters; at the end of the input it is never written.
  bool pending_space = false;
  size_t p = 0;
  while (p < html.size()) {
    if (html.compare(p, 4, "<!--") == 0) {
      const size_t end = html.find("-->", p + 4);
      if (end == std::string_view::npos) break;
      p = end + 3;
      // Both flags stay as they were, so white space on either side of a comment merges: "a ", a
      // comment and " b" give "a b".
      continue;
    }
    // Has to come before the general tag branch, after which the content of pre or script would be
    // minified as page text.
    if (const auto name = PreservedTagAt(html, p)) {
      const bool is_inline = IsInline(*name);
      if (pending_space && !after_block && is_inline) out.push_back(' ');
      const size_t end = PreservedRegionEnd(html, p, *name);
      out += MinifyPreserved(html.substr(p, end - p), *name);
      p = end;
      after_block = !is_inline;
      pending_space = false;
      continue;
    }
    const char c = html[p];
    if (IsSpace(c)) {
      pending_space = true;
      ++p;
    } else if (c == '<') {
      const size_t end = TagEnd(html, p);
      const bool is_inline = IsInline(TagName(html, p));
      // With b inline and p a block, a blank after text is kept before b but dropped before p.
      if (pending_space && !after_block && is_inline) out.push_back(' ');
      out += MinifyTag(html.substr(p, end - p));
      p = end;
      after_block = !is_inline;
      pending_space = false;
    } else {
      if (pending_space && !after_block) out.push_back(' ');
      out.push_back(c);
      ++p;
      after_block = false;
      pending_space = false;
    }
  }
  return out;
}

}  // namespace tavik::ssr

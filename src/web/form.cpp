/*
 * Turns URL-encoded text and multipart bodies into names and values. ParseQuery and FirstValues
 * split pairs through the same EachRawPair, so both drop the same malformed ones; the first fills
 * a map with every value, the second stores spans into the query or one decode buffer, then sorts
 * and removes repeated names. ParseMultipart walks a body from delimiter to delimiter, using the
 * boundary text that MultipartBoundary can extract from a content type. One bad pair costs only
 * that pair, while one bad part fails the whole multipart form.
 */
#include "web/form.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/utf8.h"

namespace tavik::web {

namespace {

// Returns 0 to 15 for a hex digit of either case, or -1, which callers must test before combining
// two digits.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query unescaping: "+" is a blank, %XX that byte; false on a bad escape.
bool Unescape(std::string_view s, std::string* out) {
  // Text without an escape or "+" is copied in one go, skipping the loop below.
  if (s.find_first_of("%+") == std::string_view::npos) {
    out->assign(s);
    return true;
  }
  out->clear();
  // Decoding never lengthens the text, so this one reservation is enough.
  out->reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      out->push_back(' ');
    } else if (c == '%') {
      // Both digits must lie inside the text: for "%4" at i = 0, 2 >= 2 fails it, while "%41"
      // passes with 2 < 3.
      if (i + 2 >= s.size()) return false;
      const int hi = HexValue(s[i + 1]);
      const int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      // For "%2F" this is 2 * 16 + 15 = 47, the byte for "/".
      out->push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out->push_back(c);
    }
  }
  return true;
}

// Parts live at most this many in one form; more make the form fail (as the header cap does).
constexpr size_t kMaxParts = 1000;
// Counted over all header lines of one part, line breaks and the closing blank line included.
constexpr size_t kMaxPartHeaderBytes = 16 << 10;

// Folds only A to Z, so the result does not depend on the locale; other bytes must match exactly.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Calls `take(key, value)` for the parameters of a header value such as
// `form-data; name="a"; filename="b"`, keys lowered, empty keys skipped.
template <class Take>
void EachParam(std::string_view value, Take take) {
  size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;  // past ';'
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    const size_t eq = value.find('=', i);
    if (eq == std::string_view::npos) break;
    std::string key(TrimBlanks(value.substr(i, eq - i)));
    for (char& c : key) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    size_t j = eq + 1;
    while (j < value.size() && (value[j] == ' ' || value[j] == '\t')) ++j;
    std::string v;
    if (j < value.size() && value[j] == '"') {
      ++j;
      while (j < value.size() && value[j] != '"') {
        // A backslash in a quoted value is dropped and the byte after it taken literally, so an
        // escaped quote does not end the value. A backslash as the last byte is kept.
        if (value[j] == '\\' && j + 1 < value.size()) ++j;
        v.push_back(value[j++]);
      }
      if (j < value.size()) ++j;  // closing quote
      // Whatever stands between the closing quote and the next ";" is ignored.
      i = value.find(';', j);
    } else {
      const size_t end = value.find(';', j);
      v = std::string(TrimBlanks(
          value.substr(j, end == std::string_view::npos ? std::string_view::npos : end - j)));
      i = end;
    }
    if (!key.empty()) take(key, v);
  }
}

// The line starting at `at` without its CRLF (or LF); `next` is set past the line break.
bool ReadLine(std::string_view s, size_t at, std::string_view* line, size_t* next) {
  const size_t lf = s.find('\n', at);
  if (lf == std::string_view::npos) return false;
  size_t end = lf;
  // The check against `at` keeps an empty line from looking at a byte before its own start.
  if (end > at && s[end - 1] == '\r') --end;
  *line = s.substr(at, end - at);
  *next = lf + 1;
  return true;
}

// Calls `take(key, value)` with the still-escaped halves of every pair in order; empty pairs and
// pairs holding ';' are dropped.
template <class Take>
void EachRawPair(std::string_view query, Take take) {
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    // Only the first "=" splits: "a=b=c" gives "a" and "b=c", and "a" alone gives an empty value.
    const size_t eq = pair.find('=');
    take(pair.substr(0, eq),
         eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
  }
}

// Calls `take(key, value)` for every well-formed pair in order.
template <class Take>
void EachPair(std::string_view query, Take take) {
  std::string key;
  std::string value;
  EachRawPair(query, [&](std::string_view k, std::string_view v) {
    // Both strings are reused from pair to pair. `take` may move from them, because Unescape
    // assigns or clears its output before writing.
    if (Unescape(k, &key) && Unescape(v, &value)) take(key, value);
  });
}

}  // namespace

// Appends each value under its name, so "a=1&b=2&a=3" gives a the values 1 and 3. The key is
// copied into the map only when it is new; the value is moved.
FormValues ParseQuery(std::string_view query) {
  FormValues values;
  EachPair(query, [&](std::string& key, std::string& value) {
    auto it = values.find(key);
    if (it == values.end()) it = values.emplace(key, std::vector<std::string>{}).first;
    it->second.push_back(std::move(value));
  });
  return values;
}

// Scans for the first escape or "+". Text without one becomes a span into the query and copies
// nothing; other text is decoded at the end of the buffer. On failure used_ is not advanced, so
// the bytes already written are overwritten by the next decode.
bool FirstValues::Decode(std::string_view s, Span* out) {
  const char* p = s.data();
  const char* const end = p + s.size();
  while (p < end && *p != '%' && *p != '+') ++p;
  if (p == end) {
    *out = Span{static_cast<uint32_t>(s.data() - query_.data()) | kInQuery,
                static_cast<uint32_t>(s.size())};
    return true;
  }
  // Zeroed, so that a name prefix read past the decoded bytes reads no stale memory.
  if (!decoded_) decoded_ = std::make_unique<char[]>(query_.size());
  // The buffer cannot overflow: it is as long as the whole query, the halves of the pairs do not
  // overlap, and decoding never makes one longer.
  char* const start = decoded_.get() + used_;
  const size_t plain = static_cast<size_t>(p - s.data());
  std::memcpy(start, s.data(), plain);
  char* w = start + plain;
  while (p < end) {
    const char c = *p;
    if (c == '+') {
      *w++ = ' ';
      ++p;
    } else if (c == '%') {
      // Three bytes must remain for "%XX"; a short or non-hex escape leaves lo negative and fails
      // the half.
      const int hi = end - p >= 3 ? HexValue(p[1]) : -1;
      const int lo = hi < 0 ? -1 : HexValue(p[2]);
      if (lo < 0) return false;
      *w++ = static_cast<char>(hi * 16 + lo);
      p += 3;
    } else {
      *w++ = c;
      ++p;
    }
  }
  *out = Span{used_, static_cast<uint32_t>(w - start)};
  used_ += out->len;
  return true;
}

// Comparing the prefixes first settles most unequal names without touching their text. Equal
// prefixes need the full comparison, since names may differ after the eighth byte or only by
// trailing zero bytes.
bool FirstValues::Less(const Pair& a, const Pair& b) const {
  if (a.prefix != b.prefix) return a.prefix < b.prefix;
  const int c = View(a.name).compare(View(b.name));
  return c != 0 ? c < 0 : a.order < b.order;
}

// Packs the first 8 bytes of a name, padded with zeros, into a number whose order agrees with the
// byte order of the names. The first byte must therefore be the most significant one.
uint64_t FirstValues::NamePrefix(Span s) const {
  const size_t at = s.at & ~kInQuery;
  const auto* p =
      reinterpret_cast<const unsigned char*>(((s.at & kInQuery) ? query_.data() : decoded_.get()));
  p += at;
  if (s.len == 0) return 0;
  uint64_t v = 0;
  if (query_.size() - at >= 8) {
    // Both the query and the buffer hold 8 bytes from here: one load, the excess masked off.
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    // For a name of 3 bytes the shift is 8 * 5 = 40, which keeps the top three bytes and clears
    // the five that belong to whatever follows. An empty name returned earlier, so the shift stays
    // below 64.
    if (s.len < 8) v &= ~uint64_t{0} << (8 * (8 - s.len));
    return v;
  }
  // Near the end an 8-byte load could run past the storage, so only the name's own bytes are read.
  for (uint32_t i = 0; i < 8; ++i) v = (v << 8) | (i < s.len ? p[i] : 0);
  return v;
}

FirstValues::FirstValues(std::string_view query) {
  // Bodies are cut at 10 MiB before they get here; offsets keep their top bit for kInQuery.
  query_ = query.substr(0, kInQuery - 1);
  // Room for a typical form at once; a larger one grows as usual.
  pairs_.reserve(std::min<size_t>(query_.size() / 2 + 1, 64));
  EachRawPair(query_, [&](std::string_view k, std::string_view v) {
    // If the name decodes but the value does not, the name's bytes must be given back along with
    // the pair.
    const uint32_t mark = used_;
    Pair& p = pairs_.emplace_back();
    if (!Decode(k, &p.name) || !Decode(v, &p.value)) {
      used_ = mark;
      pairs_.pop_back();
      return;
    }
    p.prefix = NamePrefix(p.name);
    p.order = static_cast<uint32_t>(pairs_.size() - 1);
  });
  // Equal names end up adjacent with the earliest first, which is the one std::unique keeps below.
  // Without `order` in the comparison, an arbitrary value would survive.
  std::sort(pairs_.begin(), pairs_.end(),
            [this](const Pair& a, const Pair& b) { return Less(a, b); });
  pairs_.erase(std::unique(pairs_.begin(), pairs_.end(),
                           [this](const Pair& a, const Pair& b) {
                             return a.prefix == b.prefix && View(a.name) == View(b.name);
                           }),
               pairs_.end());
}

// Strips ASCII blanks bytewise and calls the UTF-8 aware trim only when a non-ASCII byte is left
// at either end, where a wider blank might stand.
std::string_view TrimBlanks(std::string_view s) {
  const auto blank = [](unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
  };
  while (!s.empty() && blank(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && blank(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  if (!s.empty() && (static_cast<unsigned char>(s.front()) >= 0x80 ||
                     static_cast<unsigned char>(s.back()) >= 0x80)) {
    return base::TrimSpace(s);
  }
  return s;
}

// The first boundary parameter decides, even when its value is empty; later ones are ignored.
std::string MultipartBoundary(std::string_view content_type) {
  std::string boundary;
  bool found = false;
  EachParam(content_type, [&](std::string& key, std::string& value) {
    if (found || key != "boundary") return;
    found = true;
    boundary = std::move(value);
  });
  return boundary;
}

// Each round of the outer loop starts with `at` on the dashes of a delimiter, reads the header
// lines up to a blank one, then takes the data up to the next delimiter. `out` is written only
// after the close delimiter, so a failure leaves it untouched.
bool ParseMultipart(std::string_view body, std::string_view boundary, MultipartForm* out) {
  // RFC 2046 limits a boundary to 70 characters.
  if (boundary.empty() || boundary.size() > 70) return false;
  const std::string dash = "--" + std::string(boundary);
  const std::string delimiter = "\r\n" + dash;
  // The first delimiter may open the body or follow a preamble.
  size_t at;
  if (body.starts_with(dash)) {
    at = 0;
  } else {
    at = body.find(delimiter);
    if (at == std::string_view::npos) return false;
    // Skips the CRLF so that `at` points at the dashes, as in the other branch.
    at += 2;
  }
  MultipartForm form;
  size_t parts = 0;
  for (;;) {
    at += dash.size();
    if (body.substr(at, 2) == "--") break;  // the close delimiter
    std::string_view line;
    size_t next;
    if (!ReadLine(body, at, &line, &next)) return false;
    if (!TrimBlanks(line).empty()) return false;  // only blanks may follow a delimiter
    at = next;
    // The thousandth part still passes; parts without a name count too.
    if (++parts > kMaxParts) return false;

    std::string name;
    std::string filename;
    bool has_filename = false;
    std::string content_type;
    const size_t headers_start = at;
    for (;;) {
      if (!ReadLine(body, at, &line, &next)) return false;
      at = next;
      if (at - headers_start > kMaxPartHeaderBytes) return false;
      if (line.empty()) break;
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos) return false;
      const std::string_view key = TrimBlanks(line.substr(0, colon));
      const std::string_view value = TrimBlanks(line.substr(colon + 1));
      if (EqualFoldASCII(key, "Content-Disposition")) {
        const size_t semi = value.find(';');
        if (!EqualFoldASCII(TrimBlanks(value.substr(0, semi)), "form-data")) continue;
        // The first of each parameter counts.
        bool seen_name = false;
        bool seen_filename = false;
        EachParam(value, [&](std::string& key, std::string& v) {
          if (key == "name" && !seen_name) {
            seen_name = true;
            name = std::move(v);
          } else if (key == "filename" && !seen_filename) {
            seen_filename = true;
            has_filename = true;
            filename = std::move(v);
          }
        });
      } else if (EqualFoldASCII(key, "Content-Type")) {
        content_type = std::string(value);
      }
    }
    // The CRLF before the dashes belongs to the delimiter, so "x" followed by CRLF and the dashes
    // yields just "x". A body cut off before its next delimiter fails here.
    const size_t end = body.find(delimiter, at);
    if (end == std::string_view::npos) return false;
    const std::string_view data = body.substr(at, end - at);
    at = end + 2;
    if (name.empty()) continue;
    // A file input submitted with nothing chosen sends an empty filename, so such a part lands
    // among the text values.
    if (has_filename && !filename.empty()) {
      form.files.push_back(
          FilePart{name, std::move(filename), std::move(content_type), std::string(data)});
    } else {
      form.values[name].emplace_back(data);
    }
  }
  *out = std::move(form);
  return true;
}

}  // namespace tavik::web

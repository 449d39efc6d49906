#include "http/form.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/utf8.h"

namespace tavik::http {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query unescaping: "+" is a blank, %XX that byte; false on a bad escape.
bool Unescape(std::string_view s, std::string* out) {
  if (s.find_first_of("%+") == std::string_view::npos) {
    out->assign(s);
    return true;
  }
  out->clear();
  out->reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      out->push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= s.size()) return false;
      const int hi = HexValue(s[i + 1]);
      const int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out->push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out->push_back(c);
    }
  }
  return true;
}

// Parts live at most this many in one form; more make the form fail (as the header cap does).
constexpr size_t kMaxParts = kMaxFormFields;
constexpr size_t kMaxPartHeaderBytes = 16 << 10;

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
        // A backslash escapes only a quote or a backslash: clients send Windows paths unescaped.
        if (value[j] == '\\' && j + 1 < value.size() &&
            (value[j + 1] == '"' || value[j + 1] == '\\')) {
          ++j;
        }
        v.push_back(value[j++]);
      }
      if (j < value.size()) ++j;  // closing quote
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
    if (Unescape(k, &key) && Unescape(v, &value)) take(key, value);
  });
}

}  // namespace

FormValues ParseQuery(std::string_view query) {
  FormValues values;
  EachPair(query, [&](std::string& key, std::string& value) {
    auto it = values.find(key);
    if (it == values.end()) it = values.emplace(key, std::vector<std::string>{}).first;
    it->second.push_back(std::move(value));
  });
  return values;
}

namespace {

// Bits for the bytes of one 64-byte block of a query, by what they do there.
struct ByteClasses {
  uint64_t amp = 0;     // '&' ends a pair
  uint64_t eq = 0;      // '=' (the first of a pair splits it)
  uint64_t semi = 0;    // ';' drops its pair
  uint64_t escape = 0;  // '%' or '+' make a half decode
};

ByteClasses Classify(const char* p) {
  ByteClasses out;
#if defined(__SSE2__)
  for (int i = 0; i < 4; ++i) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    const auto bits = [&](__m128i m) {
      return static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(m))) << (16 * i);
    };
    out.amp |= bits(_mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
    out.eq |= bits(_mm_cmpeq_epi8(v, _mm_set1_epi8('=')));
    out.semi |= bits(_mm_cmpeq_epi8(v, _mm_set1_epi8(';')));
    out.escape |= bits(
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('%')), _mm_cmpeq_epi8(v, _mm_set1_epi8('+'))));
  }
#else
  for (int i = 0; i < 64; ++i) {
    const uint64_t bit = uint64_t{1} << i;
    switch (p[i]) {
      case '&':
        out.amp |= bit;
        break;
      case '=':
        out.eq |= bit;
        break;
      case ';':
        out.semi |= bit;
        break;
      case '%':
      case '+':
        out.escape |= bit;
        break;
      default:
        break;
    }
  }
#endif
  return out;
}

}  // namespace

bool FirstValues::Decode(std::string_view s, Span* out) {
  if (s.size() > room_ - used_) {
    // Decoded text is never longer than the query, so one move to the heap is the last.
    heap_ = std::make_unique_for_overwrite<char[]>(query_.size());
    std::memcpy(heap_.get(), decoded_, used_);
    decoded_ = heap_.get();
    room_ = static_cast<uint32_t>(query_.size());
  }
  char* const start = decoded_ + used_;
  char* w = start;
  const char* p = s.data();
  const char* const end = p + s.size();
  while (p < end) {
    const char c = *p;
    if (c == '%') {
      const int hi = end - p >= 3 ? HexValue(p[1]) : -1;
      const int lo = hi < 0 ? -1 : HexValue(p[2]);
      if (lo < 0) return false;
      *w++ = static_cast<char>(hi * 16 + lo);
      p += 3;
    } else {
      *w++ = c == '+' ? ' ' : c;
      ++p;
    }
  }
  *out = Span{used_, static_cast<uint32_t>(w - start)};
  used_ += out->len;
  return true;
}

bool FirstValues::Less(const Pair& a, const Pair& b) const {
  if (a.prefix != b.prefix) return a.prefix < b.prefix;
  const int c = View(a.name).compare(View(b.name));
  return c != 0 ? c < 0 : a.order < b.order;
}

uint64_t FirstValues::NamePrefix(std::string_view name) {
  uint64_t v = 0;
  if (name.size() >= 8) {
    std::memcpy(&v, name.data(), 8);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    return v;
  }
  for (size_t i = 0; i < 8; ++i) {
    v = (v << 8) | (i < name.size() ? static_cast<unsigned char>(name[i]) : 0);
  }
  return v;
}

void FirstValues::Add(size_t start, size_t eq, size_t end, bool escaped_name, bool escaped_value) {
  const size_t name_end = eq == std::string_view::npos ? end : eq;
  const size_t value_start = eq == std::string_view::npos ? end : eq + 1;
  const auto in_query = [](size_t at, size_t len) {
    return Span{static_cast<uint32_t>(at) | kInQuery, static_cast<uint32_t>(len)};
  };
  Pair p;
  const uint32_t mark = used_;
  if (escaped_name) {
    if (!Decode(query_.substr(start, name_end - start), &p.name)) return;
  } else {
    p.name = in_query(start, name_end - start);
  }
  if (escaped_value) {
    if (!Decode(query_.substr(value_start, end - value_start), &p.value)) {
      used_ = mark;
      return;
    }
  } else {
    p.value = in_query(value_start, end - value_start);
  }
  if (pairs_.size() == max_fields_) {
    too_many_ = true;
    return;
  }
  p.prefix = NamePrefix(View(p.name));
  p.order = static_cast<uint32_t>(pairs_.size());
  pairs_.push_back(p);
}

FirstValues::FirstValues(std::string_view query, size_t max_fields) : max_fields_(max_fields) {
  // Bodies are cut at 10 MiB before they get here; offsets keep their top bit for kInQuery.
  query_ = query.substr(0, kInQuery - 1);
  // The pair being read: where it starts, its first "=", whether it holds a ";" (dropped) and
  // which halves hold escapes. Empty pairs and pairs holding ";" are dropped, like ParseQuery's.
  // Each 64-byte block is classified at once and its pieces are read with bit operations, so
  // the only branches per pair are its end and its decoding.
  size_t start = 0;
  size_t eq = std::string_view::npos;
  bool semicolon = false;
  bool escaped_name = false;
  bool escaped_value = false;
  // Takes the bits of `c` in `range` (a run of the block at `base` inside the current pair).
  const auto take = [&](const ByteClasses& c, uint64_t range, size_t base) {
    semicolon |= (c.semi & range) != 0;
    uint64_t escapes = c.escape & range;
    if (eq == std::string_view::npos) {
      if (const uint64_t e = c.eq & range; e != 0) {
        const uint64_t before = (e & -e) - 1;
        eq = base + static_cast<size_t>(std::countr_zero(e));
        escaped_name |= (escapes & before) != 0;
        escapes &= ~before;
      } else {
        escaped_name |= escapes != 0;
        escapes = 0;
      }
    }
    escaped_value |= escapes != 0;
  };
  const size_t n = query_.size();
  for (size_t base = 0; base < n && !too_many_; base += 64) {
    ByteClasses c;
    if (n - base >= 64) {
      c = Classify(query_.data() + base);
    } else {
      char tail[64] = {};
      std::memcpy(tail, query_.data() + base, n - base);
      c = Classify(tail);
    }
    uint64_t from = ~uint64_t{0};  // the bits of the block still ahead
    for (uint64_t amps = c.amp; amps != 0; amps &= amps - 1) {
      const uint64_t bit = amps & -amps;
      take(c, from & (bit - 1), base);
      const size_t end = base + static_cast<size_t>(std::countr_zero(amps));
      if (end > start && !semicolon) Add(start, eq, end, escaped_name, escaped_value);
      start = end + 1;
      eq = std::string_view::npos;
      semicolon = escaped_name = escaped_value = false;
      from = ~((bit << 1) - 1);
    }
    take(c, from, base);
  }
  if (n > start && !semicolon && !too_many_) Add(start, eq, n, escaped_name, escaped_value);
  if (too_many_) {
    pairs_.clear();
    return;
  }
  std::sort(pairs_.begin(), pairs_.end(),
            [this](const Pair& a, const Pair& b) { return Less(a, b); });
  pairs_.erase(std::unique(pairs_.begin(), pairs_.end(),
                           [this](const Pair& a, const Pair& b) {
                             return a.prefix == b.prefix && View(a.name) == View(b.name);
                           }),
               pairs_.end());
}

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

bool ParseMultipart(std::string_view body, std::string_view boundary, MultipartForm* out) {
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
    const size_t end = body.find(delimiter, at);
    if (end == std::string_view::npos) return false;
    const std::string_view data = body.substr(at, end - at);
    at = end + 2;
    if (name.empty()) continue;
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

}  // namespace tavik::http

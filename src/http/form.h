#pragma once

#include <boost/container/small_vector.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavik::http {

// Names with every value given for them, in the order they appeared; names iterate sorted.
using FormValues = std::map<std::string, std::vector<std::string>, std::less<>>;

// A query string or URL-encoded body: "&"-separated pairs, "+" as a blank, percent escapes
// decoded. A malformed pair (bad escape, a ";") is dropped, never fatal.
FormValues ParseQuery(std::string_view query);

// The most fields a request's query or form may hold, and the most parts of a multipart form,
// as web runtimes commonly allow: more make the whole form fail to parse, so that a handler never
// takes part of a form for all of it, and a form of half a million fields costs no more than
// reading its first thousand.
inline constexpr size_t kMaxFormFields = 1000;

// The same pairs as ParseQuery, but only the first value of each name, names ascending: what a
// request value keeps. One scan finds every separator and escape; pieces without escapes are
// viewed in place, the others decode into one buffer, and no tree of names is built. A typical
// form fits its pairs and decoded bytes in the object itself (it lives on the stack). A text of
// more than `max_fields` well-formed pairs keeps none (too_many), and is read no further.
class FirstValues {
 public:
  explicit FirstValues(std::string_view query, size_t max_fields = kMaxFormFields);
  FirstValues(const FirstValues&) = delete;
  FirstValues& operator=(const FirstValues&) = delete;

  bool too_many() const { return too_many_; }
  size_t size() const { return pairs_.size(); }
  std::string_view name(size_t i) const { return View(pairs_[i].name); }
  std::string_view value(size_t i) const { return View(pairs_[i].value); }

 private:
  // Where a piece lies: in the query itself (kInQuery set) or in the decoded buffer.
  struct Span {
    uint32_t at = 0;
    uint32_t len = 0;
  };
  static constexpr uint32_t kInQuery = uint32_t{1} << 31;
  struct Pair {
    uint64_t prefix = 0;  // the name's first 8 bytes, big-endian: most comparisons end here
    Span name;
    Span value;
    uint32_t order = 0;  // place in the text, so the first of equal names wins the sort
  };
  std::string_view View(Span s) const {
    const char* base = (s.at & kInQuery) ? query_.data() : decoded_;
    return {base + (s.at & ~kInQuery), s.len};
  }
  // Keeps the pair query_[start, end) split at `eq` (npos: no "="); `escaped_name` and
  // `escaped_value` tell which halves hold a "%" or "+". A bad escape drops the pair.
  void Add(size_t start, size_t eq, size_t end, bool escaped_name, bool escaped_value);
  // Decodes `s` (a piece of the query holding an escape) into the buffer; false (buffer
  // unchanged) on a bad escape.
  bool Decode(std::string_view s, Span* out);
  bool Less(const Pair& a, const Pair& b) const;
  // The first 8 bytes of a name as a big-endian number, missing bytes 0: numbers order like the
  // names except among names that agree on those bytes.
  static uint64_t NamePrefix(std::string_view name);

  std::string_view query_;
  size_t max_fields_;
  bool too_many_ = false;
  char* decoded_ = small_;  // small_, or heap_ once a form decodes more than fits there
  uint32_t room_ = sizeof small_;
  uint32_t used_ = 0;
  std::unique_ptr<char[]> heap_;
  // Read in the order of the text, then sorted by name with the first of each name kept.
  boost::container::small_vector<Pair, 48> pairs_;
  char small_[1024];
};

// One file part of a multipart form.
struct FilePart {
  std::string field;         // the part's name
  std::string filename;      // as sent, never empty
  std::string content_type;  // the part's Content-Type, or ""
  std::string data;
};

// A parsed multipart/form-data body: text fields and file parts.
struct MultipartForm {
  FormValues values;
  std::vector<FilePart> files;  // in the order of the body
};

// base::TrimSpace, decoding runes only where an edge is not ASCII.
std::string_view TrimBlanks(std::string_view s);

// The boundary parameter of a Content-Type header value, or "" when there is none.
std::string MultipartBoundary(std::string_view content_type);

// RFC 7578 form: parts without a name are skipped; a part with an empty filename is a text
// field. False when the boundary is missing or the body does not parse.
bool ParseMultipart(std::string_view body, std::string_view boundary, MultipartForm* out);

}  // namespace tavik::http

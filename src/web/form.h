#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavik::web {

// Names with every value given for them, in the order they appeared; names iterate sorted.
using FormValues = std::map<std::string, std::vector<std::string>, std::less<>>;

// A query string or URL-encoded body: "&"-separated pairs, "+" as a blank, percent escapes
// decoded. A malformed pair (bad escape, a ";") is dropped, never fatal.
FormValues ParseQuery(std::string_view query);

// The same pairs as ParseQuery, but only the first value of each name, names ascending: what a
// request value keeps, decoded into one buffer without a tree of names.
class FirstValues {
 public:
  explicit FirstValues(std::string_view query);

  size_t size() const { return pairs_.size(); }
  std::string_view name(size_t i) const { return View(pairs_[i].name); }
  std::string_view value(size_t i) const { return View(pairs_[i].value); }

 private:
  struct Span {
    uint32_t at = 0;
    uint32_t len = 0;
  };
  struct Pair {
    Span name;
    Span value;
    uint32_t order = 0;  // place in the text, so the first of equal names wins the sort
  };
  std::string_view View(Span s) const { return std::string_view(text_).substr(s.at, s.len); }
  // Appends `s` decoded to the buffer; false (buffer unchanged past `s`'s start) on a bad escape.
  bool Decode(std::string_view s, Span* out);

  std::string text_;
  std::vector<Pair> pairs_;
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

// The boundary parameter of a Content-Type header value, or "" when there is none.
std::string MultipartBoundary(std::string_view content_type);

// RFC 7578 form: parts without a name are skipped; a part with an empty filename is a text
// field. False when the boundary is missing or the body does not parse.
bool ParseMultipart(std::string_view body, std::string_view boundary, MultipartForm* out);

}  // namespace tavik::web

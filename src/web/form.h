#pragma once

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

// The same pairs as ParseQuery, but only the first value of each name, sorted by name: what a
// request value keeps, built without a tree of names.
std::vector<std::pair<std::string, std::string>> FirstValues(std::string_view query);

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

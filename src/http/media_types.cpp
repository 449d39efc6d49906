/*
 * Maps a file path to a Content-Type value by its extension, using a constant table and a binary
 * search. The table's order is checked at compile time, so a lookup needs no setup and changes no
 * shared state. A lookup cuts the path down to its last extension, lowers it and searches for an
 * exact match. Whatever has no match gets the generic binary type, so callers always receive a
 * non-empty value.
 */
#include "http/media_types.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

namespace tavik::http {

namespace {

using Entry = std::pair<std::string_view, std::string_view>;

// Sorted by extension. Where no type is given by the web's usual table, the IANA one.
constexpr std::array<Entry, 64> kTypes = {{
    {".ai", "application/postscript"},
    {".apk", "application/vnd.android.package-archive"},
    {".apng", "image/apng"},
    {".avif", "image/avif"},
    {".bin", "application/octet-stream"},
    {".bmp", "image/bmp"},
    {".com", "application/octet-stream"},
    {".css", "text/css; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".doc", "application/msword"},
    {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {".ehtml", "text/html; charset=utf-8"},
    {".eml", "message/rfc822"},
    {".eps", "application/postscript"},
    {".exe", "application/octet-stream"},
    {".flac", "audio/flac"},
    {".gif", "image/gif"},
    {".gz", "application/gzip"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".ics", "text/calendar; charset=utf-8"},
    {".jfif", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".m4a", "audio/mp4"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".oga", "audio/ogg"},
    {".ogg", "audio/ogg"},
    {".ogv", "video/ogg"},
    {".opus", "audio/ogg"},
    {".pdf", "application/pdf"},
    {".pjp", "image/jpeg"},
    {".pjpeg", "image/jpeg"},
    {".png", "image/png"},
    {".ppt", "application/vnd.ms-powerpoint"},
    {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {".ps", "application/postscript"},
    {".rdf", "application/rdf+xml"},
    {".rtf", "application/rtf"},
    {".shtml", "text/html; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".text", "text/plain; charset=utf-8"},
    {".tif", "image/tiff"},
    {".tiff", "image/tiff"},
    {".txt", "text/plain; charset=utf-8"},
    {".vtt", "text/vtt; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".wav", "audio/wav"},
    {".webm", "video/webm"},
    {".webp", "image/webp"},
    {".xbl", "text/xml; charset=utf-8"},
    {".xbm", "image/x-xbitmap"},
    {".xht", "application/xhtml+xml"},
    {".xhtml", "application/xhtml+xml"},
    {".xls", "application/vnd.ms-excel"},
    {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {".xml", "text/xml; charset=utf-8"},
    {".xsl", "text/xml; charset=utf-8"},
    {".zip", "application/zip"},
}};

// Strict order also rejects a duplicate extension. If the array size exceeds the entries given,
// the empty keys left at the end sort before ".zip" and fail here too.
constexpr bool Sorted() {
  for (size_t i = 1; i < kTypes.size(); ++i) {
    if (!(kTypes[i - 1].first < kTypes[i].first)) return false;
  }
  return true;
}
// An entry out of place stops the build; otherwise the binary search could silently miss
// extensions.
static_assert(Sorted());

}  // namespace

// The result views a string literal, so it stays valid after the call, whatever happens to `path`.
std::string_view ContentTypeOf(std::string_view path) {
  constexpr std::string_view kDefault = "application/octet-stream";
  // Directories go first, so the dot in "v1.2/readme" is not taken for an extension.
  const size_t slash = path.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // The last dot counts: "a.tar.gz" gives ".gz", and a bare ".html" is all extension.
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return kDefault;
  // The dot stays, as the table's keys include it.
  std::string ext(name.substr(dot));
  // Keys are lower case, so ".PNG" must become ".png"; bytes outside A-Z stay as they are.
  for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  auto it = std::lower_bound(kTypes.begin(), kTypes.end(), ext,
                             [](const Entry& e, const std::string& k) { return e.first < k; });
  // The search yields the first key not below `ext`: ".jpe" lands on ".jpeg", hence the equality
  // test, and ".zzz" lands on the end, which must not be dereferenced.
  return it != kTypes.end() && it->first == ext ? it->second : kDefault;
}

}  // namespace tavik::http

/*
 * Guesses a media type from leading bytes and reads picture sizes out of raw headers.
 * SniffContentType cuts its input to the sniff window, then tries the markup tags, the masked
 * signatures, the MP4 box and last a scan for binary bytes; the first hit decides, so the order of
 * the stages is part of the answer. ReadPictureHeader is a separate path that looks at the uncut
 * input and picks a reader by signature. The type names handed out are views of string literals,
 * so they outlive the input.
 */
#include "http/sniff.h"

#include <array>

namespace tavik::http {

namespace {

constexpr size_t kSniffLen = 512;

// Bytes the sniffer skips before looking for markup.
bool IsWhitespace(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

// A markup pattern: case-insensitive tag text followed by a space or ">".
bool MatchesTag(std::string_view data, std::string_view tag) {
  size_t i = 0;
  while (i < data.size() && IsWhitespace(data[i])) ++i;
  // Only the local view shrinks, so the next tag tried by the caller starts again from the full
  // data.
  data.remove_prefix(i);
  // The extra byte is the terminator read at the end; input that stops right after the tag name
  // does not match.
  if (data.size() < tag.size() + 1) return false;
  for (size_t k = 0; k < tag.size(); ++k) {
    unsigned char c = data[k];
    // Clearing bit 0x20 turns a small letter into its capital: 'h' is 0x68 and becomes 0x48, 'H'.
    // Only positions where the tag holds A to Z are folded, so '<', '!' and the space must match
    // exactly, and tags have to be stored in capitals.
    if (tag[k] >= 'A' && tag[k] <= 'Z') c &= 0xDF;
    if (c != static_cast<unsigned char>(tag[k])) return false;
  }
  // The terminator keeps "<B" from matching "<BODY>" and "<HTML" from matching "<htmlx>".
  const char end = data[tag.size()];
  return end == ' ' || end == '>';
}

// An exact pattern under a mask; `skip_ws` drops leading whitespace first.
struct Masked {
  // Must be at least as long as `pattern`, because both are indexed up to the pattern's length.
  // Where a mask byte is 0 the pattern byte must be 0 too, or the entry could not match.
  std::string_view mask;
  std::string_view pattern;
  std::string_view type;
  bool skip_ws;
};

bool MatchesMasked(std::string_view data, const Masked& m) {
  if (m.skip_ws) {
    size_t i = 0;
    while (i < data.size() && IsWhitespace(data[i])) ++i;
    data.remove_prefix(i);
  }
  if (data.size() < m.pattern.size()) return false;
  for (size_t k = 0; k < m.pattern.size(); ++k) {
    // Both sides are plain char widened to int in the same way, so bytes above 0x7F such as 0x89
    // compare correctly whether char is signed or not.
    if ((data[k] & m.mask[k]) != m.pattern[k]) return false;
  }
  return true;
}

// substr clamps to the data's length, so data shorter than `p` compares unequal instead of being
// read past its end.
bool HasPrefix(std::string_view data, std::string_view p) { return data.substr(0, p.size()) == p; }

// The MP4 signature: a "ftyp" box whose brands include "mp4".
bool IsMP4(std::string_view d) {
  if (d.size() < 12) return false;
  // The box length is big-endian in the first four bytes. The casts stop bytes above 0x7F from
  // being sign-extended into the sum.
  const size_t box = (size_t{static_cast<unsigned char>(d[0])} << 24) |
                     (size_t{static_cast<unsigned char>(d[1])} << 16) |
                     (size_t{static_cast<unsigned char>(d[2])} << 8) |
                     static_cast<unsigned char>(d[3]);
  // The whole box must lie inside the data given, which keeps the brand reads below in bounds. For
  // the bytes 00 00 00 18 the box is 24 long, so at least 24 bytes are needed.
  if (d.size() < box || box % 4 != 0 || d.substr(4, 4) != "ftyp") return false;
  // Brands are four bytes each, starting with the major brand at 8; a box of length 8 or less has
  // none and gives false.
  for (size_t st = 8; st < box; st += 4) {
    if (st == 12) continue;  // the minor version
    if (d.substr(st, 3) == "mp4") return true;
  }
  return false;
}

// Text has none of the bytes that only binary data holds.
bool LooksBinary(std::string_view d) {
  for (unsigned char c : d) {
    // Tab, line feed, form feed, carriage return and escape (0x1B) are left out of these ranges
    // and count as text, as do all bytes from 0x20 up. Empty data is therefore text.
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return true;
    }
  }
  return false;
}

using namespace std::literals;

// Tags are in capitals for the case folding in MatchesTag. Their order does not matter, since each
// one leads to the same answer.
constexpr std::array<std::string_view, 17> kHtmlTags = {"<!DOCTYPE HTML",
                                                        "<HTML",
                                                        "<HEAD",
                                                        "<SCRIPT",
                                                        "<IFRAME",
                                                        "<H1",
                                                        "<DIV",
                                                        "<FONT",
                                                        "<TABLE",
                                                        "<A",
                                                        "<STYLE",
                                                        "<TITLE",
                                                        "<B",
                                                        "<BODY",
                                                        "<BR",
                                                        "<P",
                                                        "<!--"};

// Tried from top to bottom. The sv suffix is needed because a view built from a plain literal
// would end at the first zero byte. Some patterns are split in two since a hex escape takes in
// every hex digit after it: the 'A' of "AIFF" would otherwise join the \x00 before it.
const Masked kMasked[] = {
    {"\xFF\xFF\xFF\xFF\xFF"sv, "<?xml"sv, "text/xml; charset=utf-8", true},
    {"\xFF\xFF\xFF\xFF\xFF"sv, "%PDF-"sv, "application/pdf", false},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "%!PS-Adobe-"sv, "application/postscript",
     false},
    {"\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv, "text/plain; charset=utf-16be", false},
    {"\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv, "text/plain; charset=utf-16le", false},
    {"\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv, "text/plain; charset=utf-8", false},
    {"\xFF\xFF\xFF\xFF"sv, "\x00\x00\x01\x00"sv, "image/x-icon", false},
    {"\xFF\xFF\xFF\xFF"sv, "\x00\x00\x02\x00"sv, "image/x-icon", false},
    {"\xFF\xFF"sv, "BM"sv, "image/bmp", false},
    {"\xFF\xFF\xFF\xFF\xFF\xFF"sv, "GIF87a"sv, "image/gif", false},
    {"\xFF\xFF\xFF\xFF\xFF\xFF"sv, "GIF89a"sv, "image/gif", false},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WEBPVP"sv,
     "image/webp", false},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png", false},
    {"\xFF\xFF\xFF"sv, "\xFF\xD8\xFF"sv, "image/jpeg", false},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "FORM\x00\x00\x00\x00"
     "AIFF"sv,
     "audio/aiff", false},
    {"\xFF\xFF\xFF"sv, "ID3"sv, "audio/mpeg", false},
    {"\xFF\xFF\xFF\xFF\xFF"sv, "OggS\x00"sv, "application/ogg", false},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "MThd\x00\x00\x00\x06"sv, "audio/midi", false},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "RIFF\x00\x00\x00\x00"
     "AVI "sv,
     "video/avi", false},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv,
     "audio/wave", false},
    {"\xFF\xFF\xFF\xFF"sv, "\x1A\x45\xDF\xA3"sv, "video/webm", false},
    {"\xFF\xFF\xFF\xFF"sv, "wOFF"sv, "font/woff", false},
    {"\xFF\xFF\xFF\xFF"sv, "wOF2"sv, "font/woff2", false},
    {"\xFF\xFF\xFF\xFF"sv, "\x00\x01\x00\x00"sv, "font/ttf", false},
    {"\xFF\xFF\xFF\xFF"sv, "OTTO"sv, "font/otf", false},
    {"\xFF\xFF\xFF\xFF"sv, "ttcf"sv, "font/collection", false},
    {"\xFF\xFF\xFF"sv, "\x1F\x8B\x08"sv, "application/x-gzip", false},
    {"\xFF\xFF\xFF\xFF"sv, "PK\x03\x04"sv, "application/zip", false},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "Rar!\x1A\x07\x00"sv, "application/x-rar-compressed", false},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed",
     false},
    {"\xFF\xFF\xFF\xFF"sv, "\x00\x61\x73\x6D"sv, "application/wasm", false},
};

// Callers check bounds first: this reads d[at] and d[at + 1] unchecked, and Big32 reads four
// bytes.
uint32_t Big16(std::string_view d, size_t at) {
  return (uint32_t{static_cast<unsigned char>(d[at])} << 8) | static_cast<unsigned char>(d[at + 1]);
}
uint32_t Big32(std::string_view d, size_t at) { return (Big16(d, at) << 16) | Big16(d, at + 2); }
uint32_t Little16(std::string_view d, size_t at) {
  return (uint32_t{static_cast<unsigned char>(d[at + 1])} << 8) | static_cast<unsigned char>(d[at]);
}

// JPEG: walk the markers to the first baseline, extended or progressive frame header.
std::optional<PictureHeader> JpegHeader(std::string_view d) {
  // Starts behind the two-byte start marker that the caller has matched.
  size_t at = 2;
  // Four bytes cover a marker and the length after it, so both can be read without another check.
  while (at + 4 <= d.size()) {
    if (static_cast<unsigned char>(d[at]) != 0xFF) return std::nullopt;
    const unsigned char marker = d[at + 1];
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    // These markers stand alone with no length field, so only their two bytes are skipped.
    if (marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) {
      at += 2;
      continue;
    }
    const uint32_t len = Big16(d, at + 2);
    // The length counts its own two bytes, so a smaller value is malformed.
    if (len < 2) return std::nullopt;
    if (marker >= 0xC0 && marker <= 0xC2) {
      // Behind the marker come length (2 bytes), precision (1), height (2) and width (2), so
      // height sits at at + 5, width at at + 7, and nine bytes are needed.
      if (at + 9 > d.size()) return std::nullopt;
      const int64_t h = Big16(d, at + 5), w = Big16(d, at + 7);
      return PictureHeader{"jpeg", w, h};
    }
    // End of image, start of scan and the other frame types end the search. C4, C8 and CC lie in
    // the same range but are not frame headers, so they are skipped by length.
    if (marker == 0xD9 || marker == 0xDA ||
        (marker >= 0xC3 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC)) {
      return std::nullopt;  // data before any supported frame header
    }
    // Two marker bytes plus the length: a segment at 2 with length 4 puts the next marker at 8.
    at += 2 + len;
  }
  return std::nullopt;
}

}  // namespace

std::string_view SniffContentType(std::string_view data) {
  // Cutting first means a byte beyond the window cannot change the answer: 512 letters followed by
  // a zero byte are still text.
  data = data.substr(0, kSniffLen);
  for (std::string_view tag : kHtmlTags) {
    if (MatchesTag(data, tag)) return "text/html; charset=utf-8";
  }
  for (const Masked& m : kMasked) {
    if (MatchesMasked(data, m)) return m.type;
  }
  if (IsMP4(data)) return "video/mp4";
  // Reached only when no signature matched, so this also answers for empty data.
  if (!LooksBinary(data)) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

std::optional<PictureHeader> ReadPictureHeader(std::string_view d) {
  // The first chunk follows the 8-byte signature: length at 8, type at 12, width at 16 and height
  // at 20, hence the 24 bytes.
  if (HasPrefix(d, "\x89PNG\r\n\x1A\n") && d.size() >= 24 && d.substr(12, 4) == "IHDR") {
    const int64_t w = Big32(d, 16), h = Big32(d, 20);
    // PNG limits both sides to 1 through 2^31 - 1.
    if (w == 0 || h == 0 || w > 0x7FFFFFFF || h > 0x7FFFFFFF) return std::nullopt;
    return PictureHeader{"png", w, h};
  }
  // GIF stores the logical screen size little-endian at 6 and 8. This is the size of the whole
  // picture, which may be larger than its first frame.
  if ((HasPrefix(d, "GIF87a") || HasPrefix(d, "GIF89a")) && d.size() >= 10) {
    return PictureHeader{"gif", Little16(d, 6), Little16(d, 8)};
  }
  if (HasPrefix(d, "\xFF\xD8")) return JpegHeader(d);
  return std::nullopt;
}

}  // namespace tavik::http

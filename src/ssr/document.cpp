/*
 * Turns a Document into one HTML string: WritePage adds up the sizes, reserves, then writes the
 * skeleton in order. Title, Lang and Class are escaped on the way, while Head and Body parts go in
 * as raw markup, so whoever adds a part must already have escaped the text inside it.
 */
#include "ssr/document.h"

#include "base/utf8.h"
#include "ssr/escape.h"

namespace tavik::ssr {

namespace {

void WriteParts(std::string& out, const Section& section) {
  for (const std::string& part : section.Parts()) {
    // A part of blanks alone still writes its newline, leaving an empty line.
    out += base::TrimSpace(part);
    out += '\n';
  }
}

void WriteAttribute(std::string& out, std::string_view name, std::string_view value) {
  if (value.empty()) return;
  out += ' ';
  out += name;
  out += "=\"";
  AppendEscapedText(out, value);
  out += '"';
}

}  // namespace

Document NewDocument() {
  Document d;
  d.Lang = "tr";
  // The struct's own default is false, so a plain Document renders the noindex meta.
  d.Indexable = true;
  return d;
}

namespace {

// The page of `d`, with `last_body_part`, when given, after the body's own parts.
std::string WritePage(const Document& d, const std::string_view* last_body_part) {
  // Room for the page at once (escaping may add a little more): a page grown by doubling
  // copies itself a dozen times.
  size_t size = 320 + d.Lang.size() + d.Class.size() + d.Title.size();
  // The extra byte is the newline written after the part.
  if (last_body_part != nullptr) size += last_body_part->size() + 1;
  for (const Section* s : {&d.Head, &d.Body}) {
    for (const std::string& part : s->Parts()) size += part.size() + 1;
  }
  std::string out;
  out.reserve(size);
  out += "<!doctype html>\n<html";
  WriteAttribute(out, "lang", d.Lang);
  WriteAttribute(out, "class", d.Class);
  if (d.SuppressHydrationWarnings) out += " data-suppress-hydration-warnings=\"true\"";
  out += ">\n<head>\n";
  out += "<meta charset=\"utf-8\">\n";
  out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  if (!d.Title.empty()) {
    out += "<title>";
    AppendEscapedText(out, d.Title);
    out += "</title>\n";
  }
  if (!d.Indexable) out += "<meta name=\"robots\" content=\"noindex, nofollow\">\n";
  WriteParts(out, d.Head);
  out += "</head>\n<body>\n";
  WriteParts(out, d.Body);
  // Must trim and end the part just as WriteParts does, or RenderWith would differ from Body.Add
  // followed by Render.
  if (last_body_part != nullptr) {
    out += base::TrimSpace(*last_body_part);
    out += '\n';
  }
  out += "</body>\n</html>\n";
  return out;
}

}  // namespace

std::string Document::Render() const { return WritePage(*this, nullptr); }

std::string Document::RenderWith(std::string_view last_body_part) const {
  return WritePage(*this, &last_body_part);
}

}  // namespace tavik::ssr

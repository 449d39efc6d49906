#include "ssr/document.h"

#include "base/utf8.h"
#include "ssr/escape.h"

namespace tavik::ssr {

namespace {

void WriteParts(std::string& out, const Section& section) {
  for (const std::string& part : section.Parts()) {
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
  d.Indexable = true;
  return d;
}

std::string Document::Render() const {
  // Room for the page at once (escaping may add a little more): a page grown by doubling
  // copies itself a dozen times.
  size_t size = 320 + Lang.size() + Class.size() + Title.size();
  for (const Section* s : {&Head, &Body}) {
    for (const std::string& part : s->Parts()) size += part.size() + 1;
  }
  std::string out;
  out.reserve(size);
  out += "<!doctype html>\n<html";
  WriteAttribute(out, "lang", Lang);
  WriteAttribute(out, "class", Class);
  if (SuppressHydrationWarnings) out += " data-suppress-hydration-warnings=\"true\"";
  out += ">\n<head>\n";
  out += "<meta charset=\"utf-8\">\n";
  out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  if (!Title.empty()) {
    out += "<title>";
    AppendEscapedText(out, Title);
    out += "</title>\n";
  }
  if (!Indexable) out += "<meta name=\"robots\" content=\"noindex, nofollow\">\n";
  WriteParts(out, Head);
  out += "</head>\n<body>\n";
  WriteParts(out, Body);
  out += "</body>\n</html>\n";
  return out;
}

}  // namespace tavik::ssr

/*
 * Fills a response writer with a plain-text error answer, headers before body.
 */
#include "httpserver/response_writer.h"

namespace tavik::httpserver {

void PlainError(ResponseWriter& w, std::string_view message, int status) {
  w.header().Del("Content-Length");
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("X-Content-Type-Options", "nosniff");
  // Must precede Write, which would otherwise fix the status at 200; a status already written
  // stays.
  w.WriteHeader(status);
  std::string body(message);
  body.push_back('\n');
  w.Write(body);
}

}  // namespace tavik::httpserver

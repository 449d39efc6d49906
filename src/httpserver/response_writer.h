#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "httpserver/header.h"

namespace tavik::httpserver {

// Collects one answer (headers, status, body) in memory; the server sends it with one write.
class ResponseWriter {
 public:
  Header& header() { return header_; }
  const Header& header() const { return header_; }

  // Sets the status; only the first call counts.
  void WriteHeader(int status) {
    if (status_ == 0) status_ = status;
  }
  // Appends body bytes; writes the status 200 first when none was written.
  void Write(std::string_view bytes) {
    WriteHeader(200);
    body_.append(bytes);
  }
  // Write for a body made elsewhere: taken over whole when nothing was written yet.
  void WriteBody(std::string&& bytes) {
    WriteHeader(200);
    if (body_.empty()) {
      body_ = std::move(bytes);
    } else {
      body_.append(bytes);
    }
  }

  // The status written, or 0 when none was.
  int status() const { return status_; }
  const std::string& body() const { return body_; }
  // Moves the body out; the writer's body is empty afterwards.
  std::string TakeBody() { return std::exchange(body_, std::string()); }

  // The gzip stage: the body goes out compressed.
  void set_gzip(bool on) { gzip_ = on; }
  bool gzip() const { return gzip_; }

 private:
  Header header_;
  int status_ = 0;
  std::string body_;
  bool gzip_ = false;
};

// The plain-text error answer: no Content-Length, text/plain, nosniff, then `message` and "\n".
// Headers already on the writer stay.
void PlainError(ResponseWriter& w, std::string_view message, int status);

}  // namespace tavik::httpserver

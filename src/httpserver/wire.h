#pragma once

#include <string>
#include <string_view>

#include "httpserver/response_writer.h"

namespace tavik::httpserver {

// How the answer goes on the wire for one request.
struct WireOptions {
  int version = 11;        // of the request: 10 or 11
  bool head = false;       // the request method is HEAD: headers only
  bool keep_alive = true;  // the connection stays open after this answer
};

// The bytes of one answer, status line and headers apart from the body so that the body goes
// out as it was rendered, in the same write; and whether the connection closes after it.
struct WireAnswer {
  std::string head;
  std::string body;
  bool close = false;
};

// Serializes the writer's answer: status line, headers (sorted, each control byte of a value
// a blank), Content-Length, Date, Connection, then the body (compressed when the writer asks
// for gzip). No body goes out for HEAD, 1xx, 204 and 304; a HEAD answer carries the
// Content-Length of its body all the same. The body is moved out of the writer.
WireAnswer Serialize(ResponseWriter& w, const WireOptions& options);

// The standard reason phrase of `status`, or "status code N".
std::string ReasonPhrase(int status);

// The IMF-fixdate of now ("Mon, 02 Jan 2006 15:04:05 GMT"), cached per second and thread.
const std::string& HttpDate();

// A minimal answer the server makes itself before any handler ran (400, 431, 100 Continue).
std::string SimpleAnswer(int status, std::string_view body, bool close);

}  // namespace tavik::httpserver

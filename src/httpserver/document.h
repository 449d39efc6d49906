#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "httpserver/request.h"
#include "httpserver/response_writer.h"

namespace tavik::httpserver {

// One answer of a renderer. Status 0 stands for 200, an empty content type for HTML.
struct Rendered {
  std::string body;
  int status = 0;
  std::string content_type;
};

// Produces every answer. It may add headers to the writer but never writes status or body.
using Renderer = std::function<base::Result<Rendered>(ResponseWriter&, Request&)>;

// What the server calls for each request; all optional but one of render and static_page.
struct Handlers {
  Renderer render{};
  // The fixed page of a server without a renderer.
  std::string static_page{};
  // Told of every rendering error before the 500 answer is written.
  std::function<void(const base::Error&)> on_error{};
  // Runs first for every request; may change the request (e.g. attach context values).
  std::function<void(Request&)> before_request{};
  // Runs last for every request, on every way out, after the answer is in the writer.
  std::function<void(Request&)> after_response{};
};

inline constexpr std::string_view kHtmlContentType = "text/html; charset=utf-8";

// The methods the server serves, in Allow order.
const std::vector<std::string>& AllowedMethods();
// Exact (case-sensitive) membership in AllowedMethods().
bool MethodAllowed(std::string_view method);

// 12 lower-case hex digits from 6 secure random bytes (base-36 nanoseconds if that fails).
std::string NewIncidentID();

// The per-request handler: hooks, method check, render, and the answer rules.
void ServeDocument(const Handlers& handlers, bool production, ResponseWriter& w, Request& r);

// ServeDocument behind the gzip stage when `compress` is on and the client accepts gzip.
void Handle(const Handlers& handlers, bool compress, bool production, ResponseWriter& w,
            Request& r);

}  // namespace tavik::httpserver

// A chunked request body from a client, through the real server: chunk sizes, chunk extensions
// and trailers. Whatever the server renders must be what a strict reading of the same bytes
// gives: the same body, no line ended by a bare LF, no control byte in an extension, and no
// trailer field among the request's header fields. Nothing may crash or hang.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "served.h"

namespace {

using tavik::fuzzing::Check;

constexpr std::string_view kHead =
    "POST /c HTTP/1.1\r\nHost: h\r\nX-Before: 1\r\nTransfer-Encoding: chunked\r\n\r\n";

// The next line of `in` from `at`, ended by CRLF; nullopt when none ends or a bare CR or LF
// comes first.
std::optional<std::string_view> Line(std::string_view in, size_t& at) {
  for (size_t i = at; i < in.size(); ++i) {
    if (in[i] == '\n') return std::nullopt;
    if (in[i] != '\r') continue;
    if (i + 1 >= in.size() || in[i + 1] != '\n') return std::nullopt;
    const std::string_view line = in.substr(at, i - at);
    at = i + 2;
    return line;
  }
  return std::nullopt;
}

bool Control(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

// The body a strict reading of a chunked body finds, or nullopt when it refuses the bytes or
// they end before the body does.
std::optional<std::string> StrictBody(std::string_view in) {
  std::string body;
  size_t at = 0;
  for (;;) {
    const auto line = Line(in, at);
    if (!line) return std::nullopt;
    size_t digits = 0;
    uint64_t size = 0;
    while (digits < line->size() && std::isxdigit(static_cast<unsigned char>((*line)[digits]))) {
      if (size >> 60) return std::nullopt;
      const char c = (*line)[digits++];
      size = size * 16 + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    if (digits == 0) return std::nullopt;
    for (const char c : line->substr(digits)) {
      if (Control(static_cast<unsigned char>(c))) return std::nullopt;
    }
    if (size == 0) break;
    if (in.size() - at < size + 2) return std::nullopt;
    body.append(in.substr(at, size));
    at += size;
    if (in.substr(at, 2) != "\r\n") return std::nullopt;
    at += 2;
  }
  for (;;) {  // trailers, up to the empty line
    const auto line = Line(in, at);
    if (!line) return std::nullopt;
    if (line->empty()) return body;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto& served = tavik::fuzzing::Served::Get();
  served.RoundTrip(std::string(kHead) + std::string(in));
  const auto renders = served.Renders();
  if (renders.empty()) return 0;
  const tavik::httpserver::Request& r = renders.front();
  Check(r.target == "/c", "the first request rendered is the chunked one");
  const std::optional<std::string> body = StrictBody(in);
  Check(body.has_value(), "a rendered chunked body reads strictly");
  Check(r.body == *body, "the body is the chunks' data");
  for (const auto& [name, values] : r.header.Fields()) {
    Check(name == "X-Before" || name == "Transfer-Encoding", "no trailer joins the header");
    Check(values.size() == 1, "header fields arrive once");
  }
  return 0;
}

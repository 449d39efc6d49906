#include "httpserver/wire.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <span>

#include "base/format.h"
#include "httpserver/gzip.h"

namespace tavik::httpserver {

namespace {

bool BodyAllowed(int status) { return status >= 200 && status != 204 && status != 304; }

// Header values never carry a control byte: CR, LF and NUL would split the answer, and the
// others (a tab in a Location, which browsers drop from URLs; 0x01, 0x0B, DEL) are read one way
// here and another by a front end or browser. Each becomes a blank.
void AppendSanitized(std::string& out, std::string_view value) {
  size_t clean = 0;  // start of the bytes not yet appended
  for (size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (c >= 0x20 && c != 0x7f) continue;
    out.append(value.data() + clean, i - clean);
    out.push_back(' ');
    clean = i + 1;
  }
  out.append(value.data() + clean, value.size() - clean);
}

bool HasCloseToken(const Header& h) {
  const std::vector<std::string>* values = h.Values("Connection");
  if (values == nullptr) return false;
  for (const std::string& v : *values) {
    std::string lower;
    for (char c : v) lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
    if (lower.find("close") != std::string::npos) return true;
  }
  return false;
}

void AppendStatusLine(std::string& out, int version, int status) {
  out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  out += ReasonPhrase(status);
  out += "\r\n";
}

void AppendField(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  AppendSanitized(out, value);
  out += "\r\n";
}

// A field the server writes itself, in place of the writer's fields of that name.
struct OwnField {
  std::string_view name;
  std::string_view value;
};

// The writer's fields in name order with the server's own merged in, each of those in place of
// the writer's of its name, and without the names in `dropped`: the bytes the header map would
// give had the server's fields been set and the dropped names deleted in it, without building
// and freeing map entries for them on every answer.
void AppendHeaders(std::string& out, const Header& header, std::span<const OwnField> own,
                   std::span<const std::string_view> dropped) {
  size_t next = 0;  // the first own field not written yet
  for (const auto& [name, values] : header.Fields()) {
    while (next < own.size() && own[next].name < name) {
      AppendField(out, own[next].name, own[next].value);
      ++next;
    }
    if (next < own.size() && own[next].name == name) continue;  // written in its place below
    if (std::find(dropped.begin(), dropped.end(), name) != dropped.end()) continue;
    if (!IsToken(name)) continue;  // a name outside the token set cannot be written safely
    for (const std::string& v : values) AppendField(out, name, v);
  }
  for (; next < own.size(); ++next) AppendField(out, own[next].name, own[next].value);
}

}  // namespace

std::string ReasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "status code " + std::to_string(status);
  }
}

const std::string& HttpDate() {
  thread_local std::time_t cached_second = -1;
  thread_local std::string cached;
  const std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    const size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached.assign(buf, n);
    cached_second = now;
  }
  return cached;
}

WireAnswer Serialize(ResponseWriter& w, const WireOptions& options) {
  // A 1xx cannot end an exchange; the answer then goes out as 200.
  int status = w.status() == 0 ? 200 : w.status();
  if (status < 200) status = 200;
  const Header& h = w.header();

  const bool body_allowed = BodyAllowed(status);
  const bool compress = w.gzip() && body_allowed;
  WireAnswer answer;
  // A HEAD answer is framed like its GET, body and all, and then sent without the body.
  if (body_allowed) answer.body = compress ? GzipCompress(w.body()) : w.TakeBody();

  // Framing is the server's: one body, its exact length, never chunked. Its fields replace the
  // script's own of those names; they go in name order.
  char length[24];
  const auto [length_end, length_ec] =
      std::to_chars(length, length + sizeof length, answer.body.size());
  OwnField own[4];
  size_t n = 0;
  answer.close = !options.keep_alive || HasCloseToken(h);
  if (answer.close) {
    own[n++] = {"Connection", "close"};
  } else if (options.version == 10) {
    own[n++] = {"Connection", "keep-alive"};
  }
  if (compress) own[n++] = {"Content-Encoding", "gzip"};
  if (body_allowed) own[n++] = {"Content-Length", std::string_view(length, length_end - length)};
  if (!h.Has("Date")) own[n++] = {"Date", HttpDate()};
  static constexpr std::string_view kFramed[] = {"Transfer-Encoding"};
  static constexpr std::string_view kUnframed[] = {"Transfer-Encoding", "Content-Length"};
  if (options.head) answer.body = std::string();

  std::string& out = answer.head;
  out.reserve(256);
  AppendStatusLine(out, options.version, status);
  AppendHeaders(out, h, std::span<const OwnField>(own, n),
                body_allowed ? std::span<const std::string_view>(kFramed)
                             : std::span<const std::string_view>(kUnframed));
  out += "\r\n";
  return answer;
}

std::string SimpleAnswer(int status, std::string_view body, bool close) {
  std::string out;
  AppendStatusLine(out, 11, status);
  if (status >= 200) {
    out += "Content-Type: text/plain; charset=utf-8\r\n";
    out += base::Sprintf("Content-Length: %d\r\n", body.size());
    if (close) out += "Connection: close\r\n";
    out += "\r\n";
    out += body;
  } else {
    out += "\r\n";
  }
  return out;
}

}  // namespace tavik::httpserver

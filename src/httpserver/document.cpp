/*
 * Turns one request into one answer on the response writer. The gzip choice comes first, as
 * headers and a flag on the writer; then the request passes the before hook, the method check and
 * the renderer or static page. A failed render or an out-of-range status goes down one error path,
 * which tells the error hook and answers 500. A guard object on the stack runs the after hook once
 * the answer has been chosen.
 */
#include "httpserver/document.h"

#include <sys/random.h>

#include <chrono>
#include <exception>

#include "base/format.h"

namespace tavik::httpserver {

namespace {

std::string JoinedMethods() {
  std::string out;
  for (const std::string& m : AllowedMethods()) {
    if (!out.empty()) out += ", ";
    out += m;
  }
  return out;
}

// Takes digits from the low end and puts each in front: 37 gives "1", then "1" again, so "11".
// Testing after the first digit makes 0 come out as "0" rather than an empty string.
std::string Base36(uint64_t n) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  do {
    out.insert(out.begin(), kDigits[n % 36]);
    n /= 36;
  } while (n != 0);
  return out;
}

// "30s", "1.5s" or "250ms".
std::string DurationText(std::chrono::milliseconds d) {
  const int64_t ms = d.count();
  if (ms < 1000) return base::Sprintf("%dms", ms);
  if (ms % 1000 == 0) return base::Sprintf("%ds", ms / 1000);
  // Padding to three digits keeps the place value: 1050 ms gives "050", trimmed to "05", so
  // "1.05s". The remainder is not zero here, so the trimming stops at a digit.
  std::string frac = base::Sprintf("%03d", ms % 1000);
  while (frac.back() == '0') frac.pop_back();
  return base::Sprintf("%d.%ss", ms / 1000, frac);
}

base::Result<Rendered> RenderBody(const Handlers& h, ResponseWriter& w, Request& r) {
  // Status 0 and an empty type let the static page take the same defaults as a rendered one,
  // including the 404 for an empty body.
  if (!h.render) return Rendered{h.static_page, 0, ""};
  // A throwing renderer is a rendering error, not a dead connection.
  try {
    return h.render(w, r);
  } catch (const std::exception& e) {
    return base::Error(e.what());
  } catch (...) {
    return base::Error("unknown exception");
  }
}

void WriteError(const Handlers& h, bool production, ResponseWriter& w, const base::Error& err) {
  if (production) {
    // In production the client sees just the id, while the hook gets the error under the same id,
    // so a reported id leads to its log entry.
    const std::string id = NewIncidentID();
    if (h.on_error) h.on_error(base::Errorf("olay %s: %w", id, err));
    PlainError(w, "sayfa calistirilamadi (olay: " + id + ")", 500);
    return;
  }
  if (h.on_error) h.on_error(err);
  PlainError(w, "sayfa calistirilamadi: " + err.Message(), 500);
}

// Calls after_response when the handler is left, whichever way.
class AfterResponse {
 public:
  AfterResponse(const Handlers& h, Request& r) : h_(h), r_(r) {}
  AfterResponse(const AfterResponse&) = delete;
  AfterResponse& operator=(const AfterResponse&) = delete;
  ~AfterResponse() {
    if (!h_.after_response) return;
    try {
      h_.after_response(r_);
    } catch (...) {  // a destructor must not throw; the answer is already made
    }
  }

 private:
  // References, not copies: the handlers and the request must outlive the guard.
  const Handlers& h_;
  Request& r_;
};

}  // namespace

const std::vector<std::string>& AllowedMethods() {
  static const std::vector<std::string> methods = {"GET",    "HEAD",  "POST",   "PUT",
                                                   "DELETE", "PATCH", "OPTIONS"};
  return methods;
}

bool MethodAllowed(std::string_view method) {
  for (const std::string& m : AllowedMethods()) {
    if (m == method) return true;
  }
  return false;
}

std::string NewIncidentID() {
  unsigned char bytes[6];
  // A short read counts as failure too, so partly filled bytes never become an id.
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return Base36(static_cast<uint64_t>(std::chrono::nanoseconds(now).count()));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char b : bytes) {
    id.push_back(kHex[b >> 4]);
    id.push_back(kHex[b & 0xF]);
  }
  return id;
}

void ServeDocument(const Handlers& h, bool production, ResponseWriter& w, Request& r) {
  if (h.before_request) h.before_request(r);
  // Declared before the first return, so that each return below runs the hook after its answer is
  // written.
  const AfterResponse after(h, r);

  if (!MethodAllowed(r.method)) {
    static const std::string joined = JoinedMethods();
    w.header().Set("Allow", joined);
    PlainError(w, "desteklenen yontemler: " + joined, 405);
    return;
  }
  base::Result<Rendered> rendered = RenderBody(h, w, r);
  if (!rendered.ok()) {
    if (r.limit != nullptr && r.limit->Overran()) {
      // Which request ran too long goes with the error into the log.
      WriteError(h, production, w,
                 base::Errorf("%s %s %s icinde bitmedi: %w", r.method, r.Path(),
                              DurationText(r.limit->After()), rendered.error()));
      return;
    }
    WriteError(h, production, w, rendered.error());
    return;
  }
  const int status = rendered->status == 0 ? 200 : rendered->status;
  if (status < 100 || status > 999) {
    WriteError(h, production, w, base::Errorf("gecersiz durum kodu %d", status));
    return;
  }
  // Only an empty 200 means there is no page; an empty body with another status, such as 204, is
  // sent as it stands.
  if (rendered->body.empty() && status == 200) {
    PlainError(w, "sunulacak belge yok", 404);
    return;
  }
  w.header().Set("Content-Type", rendered->content_type.empty()
                                     ? std::string(kHtmlContentType)
                                     : std::move(rendered->content_type));
  w.WriteHeader(status);
  // Also for HEAD: the server sends the headers of the body (its length) but not the body.
  w.WriteBody(std::move(rendered->body));
}

void Handle(const Handlers& h, bool compress, bool production, ResponseWriter& w, Request& r) {
  if (!compress || r.header.Get("Accept-Encoding").find("gzip") == std::string_view::npos) {
    ServeDocument(h, production, w, r);
    return;
  }
  // Set before the document is served, so the error answers written there go out under these
  // headers too.
  w.header().Set("Content-Encoding", "gzip");
  w.header().Add("Vary", "Accept-Encoding");
  w.header().Del("Content-Length");
  w.set_gzip(true);
  ServeDocument(h, production, w, r);
}

}  // namespace tavik::httpserver

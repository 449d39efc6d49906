#include "httpclient/transfer.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/curl_api.h"
#include "base/format.h"
#include "httpserver/header.h"

namespace tavik::httpclient {

namespace {

struct Reading {
  InboundResponse* out;
  int64_t max_body;
  const base::CurlApi* api;
  CURL* easy;
  bool too_large = false;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* r = static_cast<Reading*>(user);
  const size_t len = size * n;
  // Reading stops one byte past the cap: exactly the cap is accepted.
  if (static_cast<int64_t>(r->out->body.size() + len) > r->max_body) {
    r->too_large = true;
    return 0;
  }
  if (r->out->body.empty()) {
    // One allocation of the announced size: growing by doubling costs a copy per step.
    curl_off_t announced = -1;
    r->api->easy_getinfo(r->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    if (announced > 0) r->out->body.reserve(std::min<int64_t>(announced, r->max_body));
  }
  r->out->body.append(data, len);
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* r = static_cast<Reading*>(user);
  const size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    r->out->headers.clear();  // a new answer: a redirect's or an interim one is forgotten
    return len;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return len;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  r->out->headers.emplace(httpserver::CanonicalHeaderKey(line.substr(0, colon)),
                          std::string(value));
  return len;
}

bool Clean(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) == s.npos; }

// A header list libcurl reads but never frees: nodes and texts are ours.
class HeaderList {
 public:
  void Add(std::string line) {
    texts_.push_back(std::make_unique<std::string>(std::move(line)));
    nodes_.push_back(curl_slist{texts_.back()->data(), nullptr});
  }
  curl_slist* Head() {
    for (size_t i = 0; i + 1 < nodes_.size(); ++i) nodes_[i].next = &nodes_[i + 1];
    return nodes_.empty() ? nullptr : &nodes_.front();
  }

 private:
  std::vector<std::unique_ptr<std::string>> texts_;
  std::vector<curl_slist> nodes_;
};

}  // namespace

std::variant<InboundResponse, TransferFailure> Transfer(const OutboundRequest& req) {
  HeaderList headers;
  bool typed = false;
  for (const auto& [name, value] : req.headers) {
    typed = typed || name == "Content-Type";
    if (!httpserver::IsToken(name)) {
      return TransferFailure{TransferFailure::kSend, base::Sprintf("gecersiz baslik adi %q", name)};
    }
    if (!Clean(value)) {
      return TransferFailure{TransferFailure::kSend,
                             base::Sprintf("%q basliginin degeri gecersiz", name)};
    }
    // "Name;" is libcurl's way to send a header with an empty value.
    headers.Add(value.empty() ? name + ";" : name + ": " + value);
  }
  headers.Add("Expect:");  // no 100-continue round trip before a large body
  // libcurl would label a body of ours as a URL-encoded form; a body without a type has none.
  if (req.has_body && !typed) headers.Add("Content-Type:");

  auto curl = base::Curl();
  if (!curl) return TransferFailure{TransferFailure::kSend, curl.error().Message()};
  const base::CurlApi& api = **curl;
  std::unique_ptr<CURL, decltype(api.easy_cleanup)> easy(api.easy_init(), api.easy_cleanup);
  if (!easy) return TransferFailure{TransferFailure::kSend, "libcurl baslatilamadi"};
  CURL* h = easy.get();

  InboundResponse out;
  Reading reading{&out, req.max_body, &api, h};
  char error_text[CURL_ERROR_SIZE] = {};
  api.easy_setopt(h, CURLOPT_URL, req.url.c_str());
  api.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  api.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  api.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  api.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count() * 1000));
  api.easy_setopt(h, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
  api.easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(kMaxRequests - 1));
  api.easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  api.easy_setopt(h, CURLOPT_USERAGENT, "tavik");
  api.easy_setopt(h, CURLOPT_HTTPHEADER, headers.Head());
  api.easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  api.easy_setopt(h, CURLOPT_WRITEDATA, &reading);
  api.easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  api.easy_setopt(h, CURLOPT_HEADERDATA, &reading);
  if (req.method == "HEAD") {
    api.easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (req.has_body) {
    api.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    api.easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
  }
  // A custom method string would be kept across redirects; GET, POST and HEAD are libcurl's own.
  if (req.method != "GET" && req.method != "HEAD" && !(req.method == "POST" && req.has_body)) {
    api.easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method == "GET" && req.has_body) {
    api.easy_setopt(h, CURLOPT_CUSTOMREQUEST, "GET");
  }

  const CURLcode rc = api.easy_perform(h);
  char* effective = nullptr;
  api.easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
  out.url = effective ? effective : req.url;
  api.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
  if (rc == CURLE_OK) return out;
  if (reading.too_large) return TransferFailure{TransferFailure::kTooLarge, ""};
  if (rc == CURLE_TOO_MANY_REDIRECTS) {
    return TransferFailure{
        TransferFailure::kSend,
        base::Sprintf("http_client: %d yonlendirmeden sonra durduruldu", kMaxRequests)};
  }
  std::string text = error_text[0] ? error_text : api.easy_strerror(rc);
  // Once an answer has begun, what fails is reading its body.
  const bool reading_body = out.status != 0 && rc != CURLE_UNSUPPORTED_PROTOCOL &&
                            rc != CURLE_COULDNT_CONNECT && rc != CURLE_COULDNT_RESOLVE_HOST;
  return TransferFailure{reading_body ? TransferFailure::kRead : TransferFailure::kSend,
                         std::move(text)};
}

}  // namespace tavik::httpclient

/*
 * Fetches release files over libcurl, reached through the function table that base::Curl() hands
 * out, and applies the https rule to each address before it is used. Get fixes one deadline and
 * then loops: parse and check the address, fetch that single hop with curl's own redirect handling
 * off, and go round again with the target curl reports. CheckReleaseAddress runs the same check
 * without fetching, so both accept the same addresses. Failures come back as error results.
 */
#include "cli/update_http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <memory>
#include <utility>

#include "base/curl_api.h"
#include "base/format.h"
#include "base/utf8.h"

namespace tavik::cli {

using base::CurlApi;
using base::Error;
using base::Errorf;
using base::Result;
using base::Status;

namespace {

// Ten redirects are followed, which makes eleven requests at most; a redirect in the eleventh
// answer is an error.
constexpr int kMaxRedirects = 10;

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// One part of a parsed address, or "" when it has none.
std::string UrlPart(const CurlApi& curl, CURLU* url, CURLUPart part) {
  // curl allocates this text, so it is copied and given back through curl's own free.
  char* text = nullptr;
  if (curl.url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) return "";
  std::string out(text);
  curl.free(text);
  return out;
}

// Judges the text of the host alone and looks up no name: a name other than localhost is refused
// even if it resolves to this machine.
bool IsLoopbackHost(std::string_view host) {
  if (base::ToLower(host) == "localhost") return true;
  std::string plain(host);
  in_addr v4{};
  if (inet_pton(AF_INET, plain.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  // curl gives an IPv6 host with its brackets, "[::1]", which inet_pton does not take.
  if (plain.size() >= 2 && plain.front() == '[' && plain.back() == ']') {
    plain = plain.substr(1, plain.size() - 2);
  }
  in6_addr v6{};
  return inet_pton(AF_INET6, plain.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// An address that passed the https rule, parsed once so that what was checked is what is used.
struct ReleaseAddress {
  UrlHandle url;
  bool plain_http = false;  // http to the local machine
};

Result<ReleaseAddress> ParseReleaseAddress(const CurlApi& curl, std::string_view text) {
  ReleaseAddress addr{UrlHandle(curl.url(), curl.url_cleanup)};
  if (!addr.url) return Error("adres ayristirilamadi");
  // A string_view need not end in a null byte, and curl wants a C string.
  const std::string copy(text);
  // With no flags set curl guesses no scheme, so "example.com/x" is an error rather than taken as
  // http.
  if (const CURLUcode rc = curl.url_set(addr.url.get(), CURLUPART_URL, copy.c_str(), 0);
      rc != CURLUE_OK) {
    return Errorf("gecersiz adres %q: %s", text, curl.url_strerror(rc));
  }
  const std::string scheme = base::ToLower(UrlPart(curl, addr.url.get(), CURLUPART_SCHEME));
  if (scheme == "https") return addr;
  if (scheme == "http" && IsLoopbackHost(UrlPart(curl, addr.url.get(), CURLUPART_HOST))) {
    addr.plain_http = true;
    return addr;
  }
  return Errorf(
      "guvenli olmayan adres %q: yalnizca https kabul edilir (http yalnizca yerel makine icin)",
      text);
}

// Keeps at most `max` bytes; aborts the transfer when more arrive.
struct BodySink {
  std::string body;
  size_t max = 0;
  bool truncated = false;
};

// curl's write callback. Returning less than it was given makes curl stop with CURLE_WRITE_ERROR.
// With a max of 10 and 8 bytes kept, a block of 5 adds 2, sets `truncated` and returns 0; a block
// of 2 just fits and is no truncation.
size_t WriteBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const size_t n = size * count;
  // Can't wrap around, because the body never grows past `max`.
  const size_t room = sink->max - sink->body.size();
  if (n <= room) {
    sink->body.append(data, n);
    return n;
  }
  sink->body.append(data, room);
  sink->truncated = true;
  return 0;
}

struct Hop {
  HttpResponse response;
  std::string location;  // resolved redirect target, if any
};

// Only the statuses that send a GET elsewhere; others in the 300s, such as 304, are final answers.
bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

Result<Hop> FetchOnce(const CurlApi& curl, const ReleaseAddress& addr, size_t max_body,
                      std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // Zero has to be caught as well: curl takes a timeout of 0 as no timeout at all.
  if (left.count() <= 0) return Error("zaman asimi");
  CurlHandle easy(curl.easy_init(), curl.easy_cleanup);
  if (!easy) return Error("HTTP istemcisi baslatilamadi");
  BodySink sink;
  sink.max = max_body;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* h = easy.get();
  // Passes the parsed address itself, so curl does not read the text a second time and perhaps
  // differently.
  curl.easy_setopt(h, CURLOPT_CURLU, addr.url.get());
  curl.easy_setopt(h, CURLOPT_PROTOCOLS_STR, addr.plain_http ? "http" : "https");
  curl.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // followed by Get, each hop checked
  curl.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  curl.easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteBody);
  curl.easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl.easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  if (addr.plain_http) curl.easy_setopt(h, CURLOPT_PROXY, "");  // the local machine, directly

  const CURLcode rc = curl.easy_perform(h);
  Hop hop;
  // Read before the result is judged, because it tells the two kinds of failure apart: 0 means
  // that no answer came, anything else that the answer broke off later and gets a BodyReadFailure.
  curl.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &hop.response.status);
  // A write error that WriteBody caused by reaching the limit is a normal, shortened answer.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && sink.truncated)) {
    std::string reason = errbuf[0] != '\0' ? errbuf : curl.easy_strerror(rc);
    if (hop.response.status == 0) return Error(std::move(reason));
    return Error(std::move(reason), std::make_shared<const BodyReadFailure>());
  }
  char* location = nullptr;
  if (curl.easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) {
    // The text belongs to the curl handle and goes away with it, so it is copied here.
    hop.location = location;
  }
  hop.response.body = std::move(sink.body);
  hop.response.truncated = sink.truncated;
  return hop;
}

}  // namespace

Status CheckReleaseAddress(std::string_view url) {
  Result<const CurlApi*> curl = base::Curl();
  if (!curl.ok()) return curl.error();
  Result<ReleaseAddress> addr = ParseReleaseAddress(**curl, url);
  if (!addr.ok()) return addr.error();
  return {};
}

HttpClient::HttpClient(std::chrono::milliseconds timeout) : timeout_(timeout) {}

Result<HttpResponse> HttpClient::Get(std::string_view url, size_t max_body) const {
  Result<const CurlApi*> curl = base::Curl();
  if (!curl.ok()) return curl.error();
  // One deadline for the whole chain: with 300 seconds, a first hop that takes 10 leaves 290 for
  // the rest.
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  std::string current(url);
  for (int redirects = 0;; ++redirects) {
    Result<ReleaseAddress> addr = ParseReleaseAddress(**curl, current);
    if (!addr.ok()) return addr.error();
    Result<Hop> hop = FetchOnce(**curl, *addr, max_body, deadline);
    if (!hop.ok()) return hop.error();
    // A redirect status without a target can't be followed and is returned as the answer.
    if (!IsRedirect(hop->response.status) || hop->location.empty()) {
      return std::move(hop->response);
    }
    if (redirects == kMaxRedirects)
      return Errorf("%d yonlendirmeden sonra durduruldu", kMaxRedirects);
    current = std::move(hop->location);
  }
}

std::string EscapeComponent(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // "." and ".." as whole segments would change the path, so they become "%2E" and "%2E%2E", while
  // the dots in "0.3.0" stay.
  const bool dots_only = text == "." || text == "..";
  std::string out;
  for (const char ch : text) {
    // Without the cast a byte above 0x7f could be negative and index outside kHex. As unsigned,
    // 0xc3 gives "%C3".
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '~' || (c == '.' && !dots_only);
    if (keep) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace tavik::cli

#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "http/cookies.h"
#include "httpserver/header.h"
#include "runtime/context.h"
#include "runtime/instance.h"
#include "runtime/value.h"

namespace tavik::http {

// What one request's scripts want to answer; shared by the request road and the request's
// http_response object, each operation under the record's own lock.
class Response {
 public:
  struct Result {
    std::string body;
    int64_t status = 0;
    std::string content_type;
    bool sent = false;
  };

  void SetLayout(std::string layout);
  std::string LayoutFile() const;
  // Whether a header of that name (canonical) is set.
  bool HasHeader(std::string_view name) const;
  // Each value of the header `name` (canonical) replaced by what `edit` makes of it.
  void EditHeader(std::string_view name, const std::function<std::string(std::string_view)>& edit);
  // The road has chosen the layout for good (a route handler runs): a later change is ignored.
  void FixLayout();
  bool LayoutFixed() const;
  // False (nothing changed) when a body was already sent.
  bool Send(std::string body, std::string content_type);
  void SetStatus(int64_t status);
  Result Read() const;
  // Replaces the cookie of the same name in its place, else appends.
  void SetCookie(OutgoingCookie cookie);
  // The only value under the canonical form of `name`.
  void SetHeader(std::string_view name, std::string value);
  // Headers (sorted by name), then one Set-Cookie per cookie, after values already there.
  void WriteTo(httpserver::Header& out) const;

  // The request may be answered with a static file: its path lies under a mount of the server.
  // Work that only a dynamic answer needs (the session's Redis read and cookie) then waits in
  // Defer until the road knows the answer is not a file, and is never done when it is one.
  void SetMaybeStatic(bool maybe);
  bool MaybeStatic() const;
  void Defer(std::function<base::Status()> work);
  // Runs the deferred work once, in order; the first error ends it.
  base::Status RunDeferred();

 private:
  mutable std::mutex mu_;
  std::vector<OutgoingCookie> cookies_;
  std::map<std::string, std::vector<std::string>, std::less<>> headers_;
  int64_t status_ = 0;
  std::string body_;
  bool sent_ = false;
  std::string content_type_;
  std::string layout_;
  bool layout_fixed_ = false;
  bool maybe_static_ = false;
  std::vector<std::function<base::Status()>> deferred_;
};

// The http_response object over `record`, with its seven methods.
runtime::Value NewResponseInstance(std::shared_ptr<Response> record);
// The record of an http_response object, or null.
std::shared_ptr<Response> ResponseRecordOf(const runtime::Value& response);
// Puts a new http_response object over `record` into the field `response` of an instance.
void AttachResponse(const runtime::Value& value, std::shared_ptr<Response> record);

// The body that send and document make of a value (documents rendered through the layout).
base::Result<std::string> ResponseBody(const runtime::Context& ctx, const Response& record,
                                       const runtime::Value& value);

}  // namespace tavik::http

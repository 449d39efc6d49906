#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "http/form.h"
#include "httpserver/request.h"
#include "runtime/context.h"
#include "runtime/module.h"
#include "runtime/value.h"

namespace tavik::http {

class Response;

// A JSON body of more values than this (each member and item, each array and object, the
// document too) reads as null.
inline constexpr size_t kMaxJSONValues = 10000;

// How many JSON request bodies this process decoded. A body is decoded when a script first
// reads `json` or `data`, so an answer given before that (a guard, a limit, no route) costs none.
uint64_t BodyDecodes();

// Keys of the request value and of the response record in a request's context.
struct RequestValueKey {};
struct ResponseKey {};

// How the request value reads what proxies say about the client.
struct RequestSettings {
  // X-Forwarded-Proto may mark the request secure only when the peer is a trusted proxy;
  // until proxies can be trusted, `secure` comes from the connection alone.
  bool trust_forwarded_proto = false;
};

// The fields of the script's view of one HTTP request, in the order the value holds them, each
// with its name in the value (a leading blank hides a field from scripts); `response` only in
// the road's value. One list, so a field's place and its name cannot drift apart.
#define TAVIK_HTTP_REQUEST_FIELDS(X)            \
  X(kRequestMethod, "method")                   \
  X(kRequestPath, "path")                       \
  X(kRequestQuery, "query")                     \
  X(kRequestHeaders, "headers")                 \
  X(kRequestFormData, "form_data")              \
  X(kRequestBody, "body")                       \
  X(kRequestCookies, "cookies")                 \
  X(kRequestContentType, "content_type")        \
  X(kRequestJSON, "json")                       \
  X(kRequestHost, "host")                       \
  X(kRequestSecure, "secure")                   \
  X(kRequestIP, "ip")                           \
  X(kRequestForwardedIP, "forwarded_ip")        \
  X(kRequestXForwardedFor, " x_forwarded_for")  \
  X(kRequestXRealIP, " x_real_ip")              \
  X(kRequestFiles, "files")                     \
  X(kRequestData, "data")                       \
  X(kRequestResponse, "response")

enum RequestField : size_t {
#define TAVIK_HTTP_REQUEST_FIELD_ID(id, name) id,
  TAVIK_HTTP_REQUEST_FIELDS(TAVIK_HTTP_REQUEST_FIELD_ID)
#undef TAVIK_HTTP_REQUEST_FIELD_ID
};

// Each field's name, by RequestField.
inline constexpr std::string_view kRequestFieldNames[] = {
#define TAVIK_HTTP_REQUEST_FIELD_NAME(id, name) name,
    TAVIK_HTTP_REQUEST_FIELDS(TAVIK_HTTP_REQUEST_FIELD_NAME)
#undef TAVIK_HTTP_REQUEST_FIELD_NAME
};

// The script's view of one HTTP request (every field but `response`).
runtime::Value RequestValue(const httpserver::Request& r, const RequestSettings& settings = {});
// The same with `response`, the object over `record`, as its last field, as AttachResponse
// would append it: the road's request value, built in one step.
runtime::Value RequestValue(const httpserver::Request& r, std::shared_ptr<Response> record,
                            const RequestSettings& settings = {});

// `new http_request()`: the bound request of a re-run, else a fresh empty GET request for "/".
base::Result<runtime::Value> NewHTTPRequest(const runtime::Context& ctx, runtime::Args args);

// The request value used outside a request, with its own response object.
runtime::Value EmptyRequest();

// The ready module: types and methods, one frozen table of the seven method names.
runtime::Ref<runtime::Module> HTTPRequestModule();

// A media type without parameters, trimmed and lower case.
std::string NormalizeContentType(std::string_view text);

// The client address that the proxy headers name, or "".
std::string ForwardedIP(const httpserver::Request& r);

// The peer host without its port; an IPv4-mapped IPv6 peer reads as IPv4.
std::string PeerIP(std::string_view remote_addr);

// The request value in `r`'s context, or a new one when there is none.
runtime::Value RequestValueOf(const httpserver::Request& r);
// The response record in `r`'s context, or null.
std::shared_ptr<Response> ResponseOf(const httpserver::Request& r);

// The object of a parsed form: names sorted, first value of each.
runtime::Value ObjectFromValues(const FormValues& values);

// Binds `method` (name "http_request.<method>") to look names up in `table`.
void BindLookup(runtime::Instance& request, std::string_view method, runtime::Value table);

// The uploaded files of a request by field name (upload.cpp); empty without a parsed form.
runtime::Value UploadedFiles(const MultipartForm* form);

}  // namespace tavik::http

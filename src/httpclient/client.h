#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "runtime/context.h"
#include "runtime/value.h"
#include "stdlib/registry.h"

// `http_client`: scripts calling other HTTP services, one synchronous request per call.
namespace tavik::httpclient {

// The ready module `http_client` and the class `http_client`.
void RegisterHTTPClient(stdlib::Registry& r);

// `new http_client([options])`.
base::Result<runtime::Value> NewHTTPClient(const runtime::Context& ctx, runtime::Args args);

// The absolute address of `address` under `base` (base's trailing "/" already removed).
base::Result<std::string> ResolveURL(const runtime::Context& ctx, std::string_view base,
                                     std::string_view address);

// `json` of an answer: the body read as JSON under "application/json" or a "+json" type.
runtime::Value ParseJSONBody(std::string_view content_type, std::string_view body);

}  // namespace tavik::httpclient

#include "road/register.h"

#include "http/request.h"
#include "page/html_document.h"
#include "road/http_server.h"
#include "runtime/heap.h"

namespace tavik::road {

void Register(stdlib::Registry& r) {
  // Ready modules are shared by every run: built outside any run's heap.
  runtime::HeapScope no_run(nullptr);
  r.RegisterModule("http_request", http::HTTPRequestModule);
  r.RegisterModule("html_document", page::HTMLDocumentModule);
  r.RegisterClass("http_request", http::NewHTTPRequest);
  r.RegisterClass("html_document", page::NewHTMLDocument);
  r.RegisterModule("http_server", HTTPServerModule);
  r.RegisterClass("http_server", [&r](const runtime::Context& ctx, runtime::Args args) {
    return NewHTTPServer(r, ctx, args);
  });
}

}  // namespace tavik::road

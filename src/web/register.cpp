#include "web/register.h"

#include "runtime/heap.h"
#include "web/html_document.h"
#include "web/http_server.h"
#include "web/request.h"

namespace tavik::web {

void Register(stdlib::Registry& r) {
  // Ready modules are shared by every run: built outside any run's heap.
  runtime::HeapScope no_run(nullptr);
  r.RegisterModule(HTTPRequestModule());
  r.RegisterModule(HTMLDocumentModule());
  r.RegisterClass("http_request", NewHTTPRequest);
  r.RegisterClass("html_document", NewHTMLDocument);
  r.RegisterModule(HTTPServerModule());
  r.RegisterClass("http_server", [&r](const runtime::Context& ctx, runtime::Args args) {
    return NewHTTPServer(r, ctx, args);
  });
}

}  // namespace tavik::web

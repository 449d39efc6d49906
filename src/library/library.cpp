#include "library/library.h"

#include "connect/connect.h"
#include "image/value.h"
#include "kovraconn/kovra.h"
#include "runtime/heap.h"
#include "web/http_client.h"
#include "web/register.h"
#include "web/session.h"

namespace tavik::library {

std::unique_ptr<stdlib::Registry> Default() {
  // Ready modules are process-lived, shared by every run: build them outside any run's heap.
  runtime::HeapScope no_run(nullptr);
  auto r = stdlib::Default();
  // Packages beyond the core register here, one line each.
  connect::Register(*r);
  web::Register(*r);
  web::RegisterSessions(*r);
  image::Register(*r);
  web::RegisterHTTPClient(*r);
  kovraconn::Register(*r);
  return r;
}

}  // namespace tavik::library

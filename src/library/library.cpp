#include "library/library.h"

#include "connect/connect.h"
#include "httpclient/client.h"
#include "image/value.h"
#include "kovraconn/kovra.h"
#include "road/register.h"
#include "runtime/heap.h"
#include "websec/session.h"

namespace tavik::library {

std::unique_ptr<stdlib::Registry> Default() {
  // Ready modules are process-lived, shared by every run: build them outside any run's heap.
  runtime::HeapScope no_run(nullptr);
  auto r = stdlib::Default();
  // Packages beyond the core register here, one line each.
  connect::Register(*r);
  road::Register(*r);
  websec::RegisterSessions(*r);
  image::Register(*r);
  httpclient::RegisterHTTPClient(*r);
  kovraconn::Register(*r);
  return r;
}

}  // namespace tavik::library

#pragma once

#include <cstddef>

namespace tavik::road {

// Where a new http_server keeps its fields, in the order scripts see them (FieldAt looks there
// first); `layout` comes next once the script sets one.
enum ServerField : size_t {
  kServerPort,
  kServerHost,
  kServerGzip,
  kServerMinify,
  kServerDocument,
  kServerRoutes,
  kServerStatic,
  kServerJavascript,
  kServerGlobals,
  kServerRequest,
  kServerServices,
  kServerLayout,
};

}  // namespace tavik::road

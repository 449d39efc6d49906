#pragma once
// The interface between the tavik program and its server module (tavik-kovra-serve.so): a
// `tavik serve` that holds an embedded container offers it on the container's socket through
// the module, so gRPC is mapped only by a process that serves one. Unlike the client's module,
// this one has no engine of its own: it runs the program's (the program exports the engine's
// and the base code's symbols), so the database it is handed is the one the program holds.

#include <cstdint>
#include <string>

#include "kovra/server/server.h"

namespace kovra::server::module {

inline constexpr const char* kFileName = "tavik-kovra-serve.so";
// The one symbol the module exports: `const Api* tavik_kovra_serve_api()`.
inline constexpr const char* kEntry = "tavik_kovra_serve_api";
// Raised whenever a signature below changes, so a stale module is refused, not called.
inline constexpr uint32_t kAbi = 1;

struct Api {
  uint32_t abi;
  uint32_t size;  // sizeof(Api) of the module's build
  // OfferContainer: the running server, or nullptr with `error` set.
  void* (*offer)(kovra::DB& db, const std::string& container, const LogFn& log,
                 kovra::Keychain* keys, std::string& error);
  // Stops the server (calls in flight finish within a few seconds) and frees it.
  void (*withdraw)(void* server);
};

}  // namespace kovra::server::module

#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "kovra/kovra/db.h"

// Embedded containers offered on their owner-only sockets (<container>/kovra.sock), so that the
// kovra tools reach a container this process holds with the database's own logins and rights.
// The server runs in a module loaded on the first offer (kovra/server/serve_module.h).
namespace tavik::kovraconn {

// One container's socket while it is offered; withdrawn (calls in flight finish) when destroyed.
class Offer {
 public:
  ~Offer();
  Offer(const Offer&) = delete;
  Offer& operator=(const Offer&) = delete;

  struct Loaded;
  Offer(const Loaded* api, void* server) : api_(api), server_(server) {}

 private:
  const Loaded* api_;
  void* server_;
};

// From now on every container this process opens is offered on its socket (tavik serve turns
// it on before the application runs; nullptr turns it off). `log` gets the server's lines
// (logins, refusals, errors; never a password or token) and a line for a container that cannot
// be offered. Thread-safe.
void OfferOpenedContainers(std::function<void(std::string_view)> log);

// The offer for a container just opened, when offering is on; nullptr when it is off or the
// container cannot be offered (said on the log: the application goes on without the socket).
std::unique_ptr<Offer> OfferIfOn(kovra::DB& db, const std::string& path, kovra::Keychain* keys);

}  // namespace tavik::kovraconn

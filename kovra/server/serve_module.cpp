// The server module's side of serve_module.h (built only into tavik-kovra-serve.so).
#include <exception>

#include "kovra/server/serve_module.h"

namespace kovra::server::module {
namespace {

// No exception crosses the module's boundary: each failure becomes nullptr with `error` filled in.
void* Offer(kovra::DB& db, const std::string& container, const LogFn& log, kovra::Keychain* keys,
            std::string& error) {
  try {
    auto server = OfferContainer(db, container, Limits{}, log, keys);
    if (!server) {
      error = server.error().Message();
      return nullptr;
    }
    // Ownership passes to the caller as a bare pointer, to be handed to Withdraw exactly once.
    return server->release();
  } catch (const std::exception& e) {
    error = std::string("kovra server: ") + e.what();
  } catch (...) {
    error = "kovra server: unknown failure";
  }
  return nullptr;
}

// Takes ownership back and destroys the server; nullptr does nothing.
void Withdraw(void* server) { std::unique_ptr<Server>(static_cast<Server*>(server)).reset(); }

// Initialized by position, so the order must follow Api's fields.
constexpr Api kApi{kAbi, sizeof(Api), &Offer, &Withdraw};

}  // namespace
}  // namespace kovra::server::module

// C linkage keeps the symbol's name unmangled, equal to kEntry.
extern "C" __attribute__((visibility("default"))) const kovra::server::module::Api*
tavik_kovra_serve_api() {
  return &kovra::server::module::kApi;
}

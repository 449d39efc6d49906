// The module's side of module_api.h: the RPC client behind the plain-typed table.
#include <exception>
#include <memory>

#include "base/format.h"
#include "kovra/client/dial.h"
#include "kovra/client/module_api.h"

namespace kovra::client {

// Reaches the private parts the table needs: a session is rebuilt from its client and token.
struct ModuleBridge {
  // The third argument is the clock's epoch, not the real expiry: a caller of the table passes
  // only the token, having received the expiry from Authenticate.
  static Session For(const Client& client, const std::string& token) {
    return Session(client.state_, token, Clock::time_point());
  }
  static const std::string& Token(const Session& s) { return s.token_; }
};

namespace module {
namespace {

// Nothing may unwind into the program: an escaping exception becomes the call's error.
template <class F>
void Guard(ErrorChain& err, F body) {
  // std::exception comes first because it has a text to pass on; the second handler takes whatever
  // else is thrown. When `body` returns normally, `err` holds just what the body put there.
  try {
    body();
  } catch (const std::exception& e) {
    err = Flatten(tavik::base::Errorf("kovra client: %s", e.what()));
  } catch (...) {
    err = Flatten(Error("kovra client: unknown failure"));
  }
}

const Client& Of(void* client) { return *static_cast<const Client*>(client); }

// Returns null on any failure, thrown or reported, since `out` is set by the last step alone.
void* Dial(const Config& cfg, const std::string& caFile, const ErrorChain& caError,
           ErrorChain& err) {
  void* out = nullptr;
  Guard(err, [&] {
    // An empty `caError` means `caFile` counts. Otherwise the caller's failure is rebuilt and
    // handed to DialWithCA in its place, so that function decides how it is reported.
    Outcome<std::string> ca =
        caError.empty() ? Outcome<std::string>(caFile) : Outcome<std::string>(Rebuild(caError));
    auto client = DialWithCA(cfg, ca);
    if (!client) {
      err = Flatten(client.error());
      return;
    }
    // Ownership leaves as a raw pointer, and Release takes it back.
    out = std::make_unique<Client>(std::move(*client)).release();
  });
  return out;
}

// Deletes the object Dial made, with this module's own code. Call it once per pointer, after the
// last call that uses it; null deletes nothing.
void Release(void* client) { std::unique_ptr<Client>(static_cast<Client*>(client)).reset(); }

// `token` and `expires` are written only on success, so read them only when this returns true.
bool Authenticate(void* client, const Context& ctx, std::string_view database,
                  std::string_view user, std::string_view password, std::string& token,
                  Clock::time_point& expires, ErrorChain& err) {
  bool ok = false;
  Guard(err, [&] {
    auto s = Of(client).Authenticate(ctx, database, user, password);
    if (!s) {
      err = Flatten(s.error());
      return;
    }
    token = ModuleBridge::Token(*s);
    expires = s->Expires;
    ok = true;
  });
  return ok;
}

void Exec(void* client, const std::string& token, const Context& ctx, std::string_view script,
          const std::vector<Arg>& args, kovra::Answers answers,
          std::vector<StatementResult>& results, ErrorChain& err) {
  Guard(err, [&] {
    RunOutcome out = ModuleBridge::For(Of(client), token).Exec(ctx, script, args, answers);
    // Results are handed over even when `out.error` is set: the statements before the failing one
    // keep theirs.
    results = std::move(out.results);
    err = Flatten(out.error);
  });
}

void Logout(void* client, const std::string& token, const Context& ctx, ErrorChain& err) {
  Guard(err, [&] { err = Flatten(ModuleBridge::For(Of(client), token).Logout(ctx).error()); });
}

void Schemas(void* client, const std::string& token, const Context& ctx,
             std::vector<SchemaInfo>& out, ErrorChain& err) {
  Guard(err, [&] {
    auto list = ModuleBridge::For(Of(client), token).Schemas(ctx);
    if (!list) {
      err = Flatten(list.error());
      return;
    }
    // Reached only on success; after a failure `out` stays as the caller passed it.
    out = std::move(*list);
  });
}

void Users(void* client, const std::string& token, const Context& ctx, std::vector<UserInfo>& out,
           ErrorChain& err) {
  Guard(err, [&] {
    auto list = ModuleBridge::For(Of(client), token).Users(ctx);
    if (!list) {
      err = Flatten(list.error());
      return;
    }
    out = std::move(*list);
  });
}

// One entry serves five calls. The meaning of `a`, `b` and `c` depends on `op`, and an argument
// that the operation does not need is ignored: kDropUser reads `a` alone, kGrant all three.
void Admin(void* client, const std::string& token, const Context& ctx, AdminOp op,
           std::string_view a, std::string_view b, std::string_view c, ErrorChain& err) {
  Guard(err, [&] {
    const Session s = ModuleBridge::For(Of(client), token);
    Status st;
    switch (op) {
      case AdminOp::kCreateUser:
        st = s.CreateUser(ctx, a, b);
        break;
      case AdminOp::kSetPassword:
        st = s.SetPassword(ctx, a, b);
        break;
      case AdminOp::kDropUser:
        st = s.DropUser(ctx, a);
        break;
      case AdminOp::kGrant:
        st = s.Grant(ctx, a, b, c);
        break;
      case AdminOp::kRevoke:
        st = s.Revoke(ctx, a, b);
        break;
    }
    err = Flatten(st.error());
  });
}

// Filled by position, so the order must match the fields of Api.
constexpr Api kApi{kAbi,  sizeof(Api), &Dial,    &Release, &Authenticate,
                   &Exec, &Logout,     &Schemas, &Users,   &Admin};

}  // namespace
}  // namespace module
}  // namespace kovra::client

// C linkage keeps the name unmangled, as kEntry spells it, and default visibility exports it even
// from a build that hides its other symbols.
extern "C" __attribute__((visibility("default"))) const kovra::client::module::Api*
tavik_kovra_remote_api() {
  // The table is a constant of the module, so the caller must not free it.
  return &kovra::client::module::kApi;
}

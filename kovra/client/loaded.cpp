// The RPC client as the tavik program sees it: every call goes to the remote-client module,
// loaded beside the program on the first Dial, so a run that never dials maps none of gRPC.
#include <dlfcn.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>

#include "base/dynlib.h"
#include "base/format.h"
#include "kovra/client/dial.h"
#include "kovra/client/module_api.h"

namespace kovra::client {

using tavik::base::Errorf;

namespace {

namespace fs = std::filesystem;

// Beside the program; a test binary inside the build tree also finds the one at the tree's root.
std::string ModulePath(std::string_view file) {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  const fs::path beside = exe.parent_path() / file;
  // When the link cannot be read, `exe` is empty and `beside` is just the file name; it is
  // returned at once, as there is no program path to compare with the tree.
  if (ec || fs::exists(beside, ec)) return beside.string();
#ifdef TAVIK_KOVRA_REMOTE_TREE
  const fs::path tree = TAVIK_KOVRA_REMOTE_TREE;
  // Compares whole path components, so a tree /b/out matches /b/out/x/test but not /b/out2/test.
  // Reaching the end of `tree` means the program lies under it.
  const auto [end, unused] = std::mismatch(tree.begin(), tree.end(), exe.begin(), exe.end());
  if (end == tree.end()) return (tree / file).string();
#endif
  // Nothing was found, but the path is still returned, so that the load error names the place
  // where the module was expected.
  return beside.string();
}

// The table belongs to the library, so the two are kept together for the life of the process.
struct Loaded {
  tavik::base::DynamicLibrary lib;
  const module::Api* api;
};

}  // namespace

// The library is opened as never to be unloaded, because table pointers are held by connection
// objects that may be released late, even during process exit.
Outcome<tavik::base::DynamicLibrary> module::LoadBeside(std::string_view file) {
  const std::string path = ModulePath(file);
  auto lib = tavik::base::DynamicLibrary::Open(path, tavik::base::kNeverUnload);
  if (!lib) return Errorf("cannot load %s: %s", path, lib.error().Message());
  return lib;
}

namespace {

// Loads the module, binds its one entry function and takes the table from it. Nothing in the table
// but its build check is used before that check passes.
Outcome<Loaded> Load() {
  auto lib = module::LoadBeside(module::kFileName);
  if (!lib) return Errorf("kovra client: %s", lib.error().Message());
  const std::string path = module::kFileName;
  const module::Api* (*entry)() = nullptr;
  if (auto st = lib->Bind(entry, module::kEntry); !st) {
    return Errorf("kovra client: cannot load %s: %s", path, st.error().Message());
  }
  const module::Api* api = entry();
  // Calls pass C++ strings, vectors and structs straight across the boundary, so both sides must
  // agree on their layout. The ABI number is compared before the size, and a null table is caught
  // before either is read.
  if (api == nullptr || api->abi != module::kAbi || api->size != sizeof(module::Api)) {
    return Errorf("kovra client: %s belongs to another build of tavik", path);
  }
  return Loaded{std::move(*lib), api};
}

// The process-wide table, loaded by the first caller; later calls give the same table or error.
Outcome<const module::Api*> Api() {
  // A failed load is kept as well: call_once does not run again after Load returns an error, so
  // later dials in this process get the same error without another try.
  static std::once_flag once;
  static std::optional<Outcome<Loaded>> loaded;
  std::call_once(once, [] { loaded.emplace(Load()); });
  if (!loaded->ok()) return loaded->error();
  return loaded->value().api;
}

}  // namespace

// The module's connection object, released with the last client or session holding it.
struct Client::State {
  State(const module::Api* api, void* handle) : api(api), handle(handle) {}
  // Runs when the last shared_ptr to this State goes, whether a Client or a Session held it.
  ~State() { api->release(handle); }
  // A copy would release the same handle a second time.
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  const module::Api* const api;
  void* const handle;
};

// The CA file is chosen on this side, and the module does the rest. A module that cannot be loaded
// is reported before the CA file is looked for.
Outcome<Client> Dial(const Config& cfg) {
  auto api = Api();
  if (!api) return api.error();
  auto ca = CAFileFor(cfg);
  module::ErrorChain err;
  // A failure to choose the CA file is handed over as a chain and not returned here, so that the
  // module can report it in its proper order among its own checks.
  void* handle = (*api)->dial(cfg, ca ? *ca : std::string(),
                              ca ? module::ErrorChain() : module::Flatten(ca.error()), err);
  // A null handle is the sign of failure, and only then is `err` read. No State is made in that
  // case, so release never sees a null handle.
  if (handle == nullptr) return module::Rebuild(err);
  return Client(std::make_shared<Client::State>(*api, handle));
}

Client::Client(std::shared_ptr<State> state) : state_(std::move(state)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

Status Client::Close() {
  // Sessions made from this client hold the connection too; it ends with the last of them.
  state_.reset();
  return Status();
}

// Needs a client that still holds its connection: Close and a move both leave state_ null.
Outcome<Session> Client::Authenticate(const Context& ctx, std::string_view database,
                                      std::string_view user, std::string_view password) const {
  std::string token;
  Clock::time_point expires;
  module::ErrorChain err;
  if (!state_->api->authenticate(state_->handle, ctx, database, user, password, token, expires,
                                 err)) {
    return module::Rebuild(err);
  }
  // The session shares the State, so the connection outlives the Client if the session does.
  return Session(state_, std::move(token), expires);
}

// The module fills the results in place, and whatever it put there is returned even beside an
// error, so callers check `error` first. An empty chain rebuilds to the Error that tests false, so
// success needs no branch.
RunOutcome Session::Exec(const Context& ctx, std::string_view script,
                         const std::vector<Arg>& args, kovra::Answers answers) const {
  RunOutcome out;
  module::ErrorChain err;
  client_->api->exec(client_->handle, token_, ctx, script, args, answers, out.results, err);
  out.error = module::Rebuild(err);
  return out;
}

Status Session::Logout(const Context& ctx) const {
  module::ErrorChain err;
  client_->api->logout(client_->handle, token_, ctx, err);
  if (err.empty()) return Status();
  return module::Rebuild(err);
}

// Unlike Exec, an error here discards the list, even if the module had filled part of it.
Outcome<std::vector<SchemaInfo>> Session::Schemas(const Context& ctx) const {
  std::vector<SchemaInfo> out;
  module::ErrorChain err;
  client_->api->schemas(client_->handle, token_, ctx, out, err);
  if (!err.empty()) return module::Rebuild(err);
  return out;
}

Outcome<std::vector<UserInfo>> Session::Users(const Context& ctx) const {
  std::vector<UserInfo> out;
  module::ErrorChain err;
  client_->api->users(client_->handle, token_, ctx, out, err);
  if (!err.empty()) return module::Rebuild(err);
  return out;
}

// The administration calls share one entry of the table.
struct ModuleBridge {
  // The meaning of a, b and d depends on `op`: the user comes first, then the password or schema,
  // then the permission. Operations with fewer texts leave the rest empty, so the order must match
  // what the module expects for each operation.
  static Status Admin(const Client::State& c, const std::string& token, const Context& ctx,
                      module::AdminOp op, std::string_view a, std::string_view b = {},
                      std::string_view d = {}) {
    module::ErrorChain err;
    c.api->admin(c.handle, token, ctx, op, a, b, d, err);
    if (err.empty()) return Status();
    return module::Rebuild(err);
  }
};

Status Session::CreateUser(const Context& ctx, std::string_view user,
                           std::string_view password) const {
  return ModuleBridge::Admin(*client_, token_, ctx, module::AdminOp::kCreateUser, user, password);
}

Status Session::SetPassword(const Context& ctx, std::string_view user,
                            std::string_view password) const {
  return ModuleBridge::Admin(*client_, token_, ctx, module::AdminOp::kSetPassword, user, password);
}

// Passes the user alone; b and d stay empty.
Status Session::DropUser(const Context& ctx, std::string_view user) const {
  return ModuleBridge::Admin(*client_, token_, ctx, module::AdminOp::kDropUser, user);
}

// The one operation that fills all three texts.
Status Session::Grant(const Context& ctx, std::string_view user, std::string_view schema,
                      std::string_view permission) const {
  return ModuleBridge::Admin(*client_, token_, ctx, module::AdminOp::kGrant, user, schema,
                             permission);
}

Status Session::Revoke(const Context& ctx, std::string_view user, std::string_view schema) const {
  return ModuleBridge::Admin(*client_, token_, ctx, module::AdminOp::kRevoke, user, schema);
}

}  // namespace kovra::client

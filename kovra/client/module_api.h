#pragma once
// The narrow interface between the tavik program and its remote-client module
// (tavik-kovra-remote.so), which holds the RPC client and its gRPC/protobuf dependencies so that
// a program start maps none of them. Only plain library types cross it: the two sides share no
// code, no global state and no type with a virtual table.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/dynlib.h"
#include "kovra/client/client.h"

namespace kovra::client::module {

// Maps the module `file` found beside the program (a test binary inside the build tree also
// finds the one at the tree's root), never to be unmapped: gRPC keeps threads running a
// module's code until the process ends. The program's side (loaded.cpp).
Outcome<tavik::base::DynamicLibrary> LoadBeside(std::string_view file);

// The file name of the module, looked for beside the program.
inline constexpr const char* kFileName = "tavik-kovra-remote.so";
// The one symbol the module exports: `const Api* tavik_kovra_remote_api()`.
inline constexpr const char* kEntry = "tavik_kovra_remote_api";
// Raised whenever a signature below changes, so a stale module is refused, not called.
inline constexpr uint32_t kAbi = 3;

// One link of an error's chain, outermost first; the details callers look for keep their facts.
struct ErrorLink {
  enum Kind : int { kPlain, kRpc, kCoded };
  Kind kind = kPlain;
  std::string message;
  int rpcCode = 0;         // kRpc
  std::string rpcMessage;  // kRpc
  std::string rpcDetails;  // kRpc
  std::string code;        // kCoded
};
using ErrorChain = std::vector<ErrorLink>;  // empty: no error

ErrorChain Flatten(const Error& err);
Error Rebuild(const ErrorChain& chain);

enum class AdminOp : int { kCreateUser, kSetPassword, kDropUser, kGrant, kRevoke };

// The module's calls. `client` is the module's own connection object; every session call names
// the token it acts for. Failures come back in `err`.
struct Api {
  uint32_t abi;
  uint32_t size;  // sizeof(Api) of the module's build
  void* (*dial)(const Config& cfg, const std::string& caFile, const ErrorChain& caError,
                ErrorChain& err);
  void (*release)(void* client);
  bool (*authenticate)(void* client, const Context& ctx, std::string_view database,
                       std::string_view user, std::string_view password, std::string& token,
                       Clock::time_point& expires, ErrorChain& err);
  void (*exec)(void* client, const std::string& token, const Context& ctx, std::string_view script,
               const std::vector<Arg>& args, kovra::Answers answers,
               std::vector<StatementResult>& results, ErrorChain& err);
  void (*logout)(void* client, const std::string& token, const Context& ctx, ErrorChain& err);
  void (*schemas)(void* client, const std::string& token, const Context& ctx,
                  std::vector<SchemaInfo>& out, ErrorChain& err);
  void (*users)(void* client, const std::string& token, const Context& ctx,
                std::vector<UserInfo>& out, ErrorChain& err);
  void (*admin)(void* client, const std::string& token, const Context& ctx, AdminOp op,
                std::string_view a, std::string_view b, std::string_view c, ErrorChain& err);
};

}  // namespace kovra::client::module

// Errors taken apart into plain links and put together again on the other side of the module
// boundary, where the detail types are that side's own.
#include <memory>

#include "kovra/catalog/errcode.h"
#include "kovra/client/module_api.h"
#include "kovra/client/rpc_status.h"

namespace kovra::client::module {

// Follows the causes from the outermost error inwards, one link each, until an Error that tests
// false. A success therefore gives an empty chain, which the callers read as "no error".
ErrorChain Flatten(const Error& err) {
  ErrorChain chain;
  for (const Error* e = &err; *e; e = &e->Cause()) {
    ErrorLink link;
    link.message = e->Message();
    const auto* detail = e->Detail().get();
    // A link without a detail has a null pointer here; both casts then give null and the link
    // keeps its default kind, with the message alone.
    if (const auto* rpc = dynamic_cast<const RpcStatus*>(detail)) {
      link.kind = ErrorLink::kRpc;
      link.rpcCode = static_cast<int>(rpc->code);
      link.rpcMessage = rpc->message;
      link.rpcDetails = rpc->details;
    } else if (const auto* coded = dynamic_cast<const errcode::Coded*>(detail)) {
      link.kind = ErrorLink::kCoded;
      link.code = coded->code;
    }
    chain.push_back(std::move(link));
  }
  return chain;
}

Error Rebuild(const ErrorChain& chain) {
  Error err;
  // An Error takes its cause when constructed, so the chain is built from its innermost end: links
  // A, B, C become C, then B over C, then A over B. An empty chain skips the loop and returns the
  // Error that tests false.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    std::shared_ptr<const tavik::base::ErrorDetail> detail;
    if (it->kind == ErrorLink::kRpc) {
      auto rpc = std::make_shared<RpcStatus>();
      rpc->code = static_cast<grpc::StatusCode>(it->rpcCode);
      rpc->message = it->rpcMessage;
      rpc->details = it->rpcDetails;
      detail = std::move(rpc);
    } else if (it->kind == ErrorLink::kCoded) {
      auto coded = std::make_shared<errcode::Coded>();
      coded->code = it->code;
      detail = std::move(coded);
    }
    err = Error(it->message, std::move(detail), std::move(err));
  }
  return err;
}

}  // namespace kovra::client::module

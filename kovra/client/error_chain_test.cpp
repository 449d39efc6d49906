#include <gtest/gtest.h>

#include "kovra/catalog/errcode.h"
#include "kovra/client/module_api.h"
#include "kovra/client/rpc_status.h"

namespace kovra::client::module {
namespace {

// What the program reads from a module's error must survive the trip: text, RPC code, details
// and the engine's code, at every link of the chain.
TEST(ErrorChain, RoundTripKeepsTextRpcStatusAndCode) {
  auto rpc = std::make_shared<RpcStatus>();
  rpc->code = grpc::StatusCode::UNAUTHENTICATED;
  rpc->message = "token expired";
  rpc->details = std::string("\x08\x10\x00", 3);
  const Error inner("rpc error: code = Unauthenticated desc = token expired", rpc);
  const Error coded = errcode::Wrap(errcode::kPermissionDenied, inner);
  const Error outer = tavik::base::Errorf("kovra client: %w", coded);

  const Error back = Rebuild(Flatten(outer));
  EXPECT_EQ(back.Message(), outer.Message());
  EXPECT_EQ(back.Cause().Message(), coded.Message());
  EXPECT_EQ(errcode::Of(back), errcode::kPermissionDenied);
  EXPECT_EQ(CodeOf(back), grpc::StatusCode::UNAUTHENTICATED);
  const auto* st = back.As<RpcStatus>();
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->message, "token expired");
  EXPECT_EQ(st->details, rpc->details);
  EXPECT_FALSE(back.Cause().Cause().Cause());

  EXPECT_TRUE(Flatten(Error()).empty());
  EXPECT_FALSE(Rebuild({}));
}

}  // namespace
}  // namespace kovra::client::module

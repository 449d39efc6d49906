#include <gtest/gtest.h>

#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"
#include "kovra/catalog/errcode.h"
#include "kovra/client/testserver_test.h"
#include "kovra/client/wire.h"

namespace kovra::client {
namespace {

using testing::CodedStatus;

TEST(Coded, FirstKovraErrorInfoGivesTheEngineCode) {
  struct Case {
    grpc::Status st;
    std::string code;
  } cases[] = {
      {CodedStatus(grpc::StatusCode::NOT_FOUND, "gone", "kovra", "not_found"), "not_found"},
      {CodedStatus(grpc::StatusCode::ALREADY_EXISTS, "dup", "kovra", "unique_violation"),
       "unique_violation"},
      {CodedStatus(grpc::StatusCode::NOT_FOUND, "gone", "other", "not_found"), ""},
      {CodedStatus(grpc::StatusCode::NOT_FOUND, "gone", "kovra", ""), ""},
      {grpc::Status(grpc::StatusCode::INTERNAL, "plain"), ""},
  };
  for (const auto& c : cases) {
    const Error raw = FromStatus(c.st);
    const Error err = coded(raw);
    ASSERT_TRUE(err);
    EXPECT_EQ(errcode::Of(err), c.code) << c.st.error_message();
    EXPECT_EQ(err.Message(), raw.Message());
    EXPECT_EQ(CodeOf(err), c.st.error_code());  // the status stays readable under the code
  }
  // An empty kovra reason ends the search even when a later detail has one.
  google::rpc::Status st;
  for (const char* reason : {"", "not_found"}) {
    google::rpc::ErrorInfo info;
    info.set_domain("kovra");
    info.set_reason(reason);
    st.add_details()->PackFrom(info);
  }
  EXPECT_EQ(errcode::Of(coded(FromStatus(
                grpc::Status(grpc::StatusCode::NOT_FOUND, "x", st.SerializeAsString())))),
            "");
  EXPECT_FALSE(coded(Error()));
  EXPECT_FALSE(FromStatus(grpc::Status::OK));
}

TEST(ToValue, ProtocolFormsAndRefusedWidths) {
  using V = kovra::v1::Value;
  struct Case {
    Arg arg;
    V::KindCase kind;
    std::string text;  // the value's text form
  } cases[] = {
      {std::monostate{}, V::kNull, "null: true\n"},
      {int32_t{-7}, V::kInt, "int: -7\n"},
      {int64_t{1} << 40, V::kInt, "int: 1099511627776\n"},
      {uint32_t{4000000000u}, V::kInt, "int: 4000000000\n"},
      {1.5f, V::kFloat, "float: 1.5\n"},
      {2.25, V::kFloat, "float: 2.25\n"},
      {false, V::kBool, "bool: false\n"},
      {std::string("a\"b"), V::kText, "text: \"a\\\"b\"\n"},
      {Bytes{0, 255}, V::kBytes, "bytes: \"\\000\\377\"\n"},
      // 2024-05-01T15:00:00+03:00 is the same instant as 12:00Z.
      {Clock::time_point(std::chrono::seconds(1714564800) + std::chrono::milliseconds(900)),
       V::kText, "text: \"2024-05-01T12:00:00Z\"\n"},
  };
  for (const auto& c : cases) {
    auto v = toValue(c.arg);
    ASSERT_TRUE(v.ok()) << c.text;
    EXPECT_EQ(v->kind_case(), c.kind) << c.text;
    EXPECT_EQ(v->DebugString(), c.text);
  }
  const std::pair<Arg, const char*> refused[] = {
      {int8_t{1}, "int8"}, {int16_t{1}, "int16"}, {uint8_t{1}, "uint8"},
      {uint16_t{1}, "uint16"}, {uint64_t{1}, "uint64"}};
  for (const auto& [arg, name] : refused) {
    auto v = toValue(arg);
    ASSERT_FALSE(v.ok()) << name;
    EXPECT_EQ(v.error().Message(), std::string("unsupported argument type ") + name);
  }
}

}  // namespace
}  // namespace kovra::client

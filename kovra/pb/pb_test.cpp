/*
 * Pins down the protocol as its clients and servers see it. Two tests walk the descriptors that
 * the generated code carries, comparing names, numbers, types and streaming flags with literals
 * written here. The other two go through messages: one encodes and decodes them to see what
 * survives, one passes Values through FromValue into both variant shapes. The tests share no state
 * and need no server.
 */
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "kovra/v1/kovra.grpc.pb.h"
#include "kovra/pb/value.h"
#include "kovra/v1/kovra.pb.h"

namespace {

using google::protobuf::FieldDescriptor;

// The counts catch an added or removed message, while the table samples fields whose number or
// type an edit to the schema could change. Encoded data carries field numbers and not names, so a
// renumbered field would be misread by a peer built earlier.
TEST(Protocol, FieldNumbersAndTypesAreTheWireContract) {
  const auto* file = kovra::v1::Value::descriptor()->file();
  EXPECT_EQ(file->name(), "kovra/v1/kovra.proto");
  EXPECT_EQ(file->package(), "kovra.v1");
  EXPECT_EQ(file->message_type_count(), 21);
  EXPECT_EQ(file->dependency_count(), 0);
  EXPECT_EQ(file->enum_type_count(), 0);
  const std::tuple<const char*, const char*, int, FieldDescriptor::Type, bool> cases[] = {
      {"AuthenticateRequest", "password", 3, FieldDescriptor::TYPE_STRING, false},
      {"AuthenticateResponse", "expires_unix", 2, FieldDescriptor::TYPE_INT64, false},
      {"Value", "null", 1, FieldDescriptor::TYPE_BOOL, false},
      {"Value", "float", 3, FieldDescriptor::TYPE_DOUBLE, false},
      {"Value", "bytes", 6, FieldDescriptor::TYPE_BYTES, false},
      {"ExecRequest", "args", 2, FieldDescriptor::TYPE_MESSAGE, true},
      {"Row", "values", 2, FieldDescriptor::TYPE_MESSAGE, true},
      {"ExecResponse", "statement", 1, FieldDescriptor::TYPE_INT32, false},
      {"ExecResponse", "rows_affected", 5, FieldDescriptor::TYPE_INT64, false},
      {"ExecResponse", "last", 6, FieldDescriptor::TYPE_BOOL, false},
      {"GrantRequest", "permission", 3, FieldDescriptor::TYPE_STRING, false},
      {"UserInfo", "created_unix", 2, FieldDescriptor::TYPE_INT64, false},
      {"UserInfo", "grants", 3, FieldDescriptor::TYPE_MESSAGE, true},
      {"ListUsersResponse", "users", 1, FieldDescriptor::TYPE_MESSAGE, true},
  };
  for (const auto& [msg, field, number, type, repeated] : cases) {
    const auto* m = file->FindMessageTypeByName(msg);
    // A fatal assertion, since the next lookup goes through this pointer; the same holds for the
    // field below.
    ASSERT_NE(m, nullptr) << msg;
    const auto* f = m->FindFieldByName(field);
    ASSERT_NE(f, nullptr) << msg << "." << field;
    EXPECT_EQ(f->number(), number) << msg << "." << field;
    EXPECT_EQ(f->type(), type) << msg << "." << field;
    EXPECT_EQ(f->is_repeated(), repeated) << msg << "." << field;
  }
  // The JSON name is derived from the field's name, so renaming the field would change JSON output
  // even with its number kept.
  EXPECT_EQ(file->FindMessageTypeByName("ExecResponse")->FindFieldByName("rows_affected")
                ->json_name(), "rowsAffected");
}

TEST(Protocol, ServiceHasTenMethodsAndExecStreamsFromTheServer) {
  const auto* svc = kovra::v1::Value::descriptor()->file()->FindServiceByName("Kovra");
  ASSERT_NE(svc, nullptr);
  EXPECT_EQ(svc->full_name(), "kovra.v1.Kovra");
  EXPECT_EQ(svc->method_count(), 10);
  for (int i = 0; i < svc->method_count(); ++i) {
    const auto* m = svc->method(i);
    EXPECT_FALSE(m->client_streaming()) << m->name();
    // Compares two booleans, so it fails both when Exec stops streaming and when another method
    // starts to.
    EXPECT_EQ(m->server_streaming(), m->name() == "Exec") << m->name();
  }
  EXPECT_EQ(svc->FindMethodByName("CreateUser")->output_type()->name(), "AdminResponse");
}

TEST(Protocol, UnsetValueAndStatementOnlyAnswerDecode) {
  kovra::v1::Value v;
  // Zero bytes are a valid encoding of a message with no field set.
  ASSERT_TRUE(v.ParseFromString(""));
  EXPECT_EQ(v.kind_case(), kovra::v1::Value::KIND_NOT_SET);
  v.set_null(false);  // an explicit member is sent even when it holds its default
  kovra::v1::Value back;
  ASSERT_TRUE(back.ParseFromString(v.SerializeAsString()));
  EXPECT_EQ(back.kind_case(), kovra::v1::Value::kNull);

  kovra::v1::ExecResponse r;
  r.set_statement(3);
  kovra::v1::ExecResponse r2;
  ASSERT_TRUE(r2.ParseFromString(r.SerializeAsString()));
  EXPECT_EQ(r2.statement(), 3);
  EXPECT_TRUE(r2.message().empty());
  EXPECT_EQ(r2.rows_size(), 0);
}

TEST(Protocol, ValuesReadAsTheEnginesVariantsOnBothSides) {
  // The shapes of the server's parameters (bytes as bytes) and of the client's cells (bytes as
  // text); the integer kinds must land on int64, never on the unsigned alternative.
  using Param = std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string,
                             std::vector<uint8_t>>;
  using Cell = std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string>;
  auto value = [](auto set) {
    kovra::v1::Value v;
    set(v);
    return v;
  };
  // The length is given because the string holds a zero byte, where a plain literal would be cut
  // to "a".
  const std::string raw("a\0\xff", 3);
  const std::tuple<kovra::v1::Value, Param, Cell> cases[] = {
      {value([](auto& v) { v.set_int_(-7); }), Param(std::in_place_type<int64_t>, -7),
       Cell(std::in_place_type<int64_t>, -7)},
      {value([](auto& v) { v.set_float_(2.5); }), Param(2.5), Cell(2.5)},
      {value([](auto& v) { v.set_text("ş"); }), Param(std::string("ş")), Cell(std::string("ş"))},
      {value([](auto& v) { v.set_bool_(false); }), Param(false), Cell(false)},
      {value([&](auto& v) { v.set_bytes(raw); }), Param(std::vector<uint8_t>{'a', 0, 0xff}),
       Cell(raw)},
      {value([](auto& v) { v.set_null(true); }), Param(), Cell()},
      {kovra::v1::Value(), Param(), Cell()},
  };
  for (const auto& [v, param, cell] : cases) {
    // The extra parentheses keep the comma between the template arguments from splitting the
    // macro's arguments. Variants are equal only when they hold the same alternative, so an int64
    // -7 landing elsewhere fails.
    EXPECT_EQ((kovra::pb::FromValue<Param, std::vector<uint8_t>>(v)), param) << v.DebugString();
    EXPECT_EQ((kovra::pb::FromValue<Cell, std::string>(v)), cell) << v.DebugString();
  }
}

}  // namespace

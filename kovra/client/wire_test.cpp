/*
 * Tests the client's conversions between protocol messages and its own types: statuses into coded
 * errors, script arguments into protocol values, and streamed answers into statement results. The
 * first two run over tables that pair an input with its expected outcome. The folding test builds
 * its answers with a helper and feeds the same pieces to a plain and a packed folder, so both are
 * held to one set of expected cells.
 */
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
  // An expected code of "" covers another domain, an empty reason and a status without details:
  // each must stay an ordinary error with its message and status unchanged.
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
  // The order matters: the empty reason is added first, so a search that skipped it would find
  // "not_found" in the second detail.
  for (const char* reason : {"", "not_found"}) {
    google::rpc::ErrorInfo info;
    info.set_domain("kovra");
    info.set_reason(reason);
    st.add_details()->PackFrom(info);
  }
  // The serialized message goes in as the status's binary error details, its third argument.
  EXPECT_EQ(errcode::Of(coded(FromStatus(
                grpc::Status(grpc::StatusCode::NOT_FOUND, "x", st.SerializeAsString())))),
            "");
  // No error stays no error through both conversions.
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
  // Comparing the text form checks the value as well as the field: 4000000000 would turn negative
  // if narrowed to 32 signed bits, and the 900 ms of the time point are dropped, not rounded up to
  // 12:00:01.
  for (const auto& c : cases) {
    auto v = toValue(c.arg);
    ASSERT_TRUE(v.ok()) << c.text;
    EXPECT_EQ(v->kind_case(), c.kind) << c.text;
    EXPECT_EQ(v->DebugString(), c.text);
  }
  // Each holds 1, which an int value could carry, so the refusal depends on the type and not on
  // the number.
  const std::pair<Arg, const char*> refused[] = {
      {int8_t{1}, "int8"}, {int16_t{1}, "int16"}, {uint8_t{1}, "uint8"},
      {uint16_t{1}, "uint16"}, {uint64_t{1}, "uint64"}};
  for (const auto& [arg, name] : refused) {
    auto v = toValue(arg);
    ASSERT_FALSE(v.ok()) << name;
    EXPECT_EQ(v.error().Message(), std::string("unsupported argument type ") + name);
  }
}

// A piece of statement `stmt` with rows of texts; `typed` rows carry their typed cells too.
kovra::v1::ExecResponse Piece(int stmt, const std::vector<std::vector<std::string>>& rows,
                              bool typed) {
  kovra::v1::ExecResponse r;
  r.set_statement(stmt);
  r.add_columns("a");
  r.add_columns("b");
  for (const auto& cells : rows) {
    auto* row = r.add_rows();
    for (const auto& c : cells) {
      row->add_cells(c);
      // An untyped row gets texts and no values at all, which is what makes a packed folder give
      // up packing.
      if (!typed) continue;
      if (c == "null") {
        row->add_values()->set_null(true);
      } else if (c.find_first_not_of("-0123456789") == std::string::npos) {
        // "-2" becomes the integer -2. An empty cell or a lone "-" would also get here and make
        // std::stoll throw, so callers pass neither in typed rows.
        row->add_values()->set_int_(std::stoll(c));
      } else {
        row->add_values()->set_text(c);
      }
    }
  }
  return r;
}

TEST(AnswerFolder, PackedRowsHoldTheTypedCellsAndGiveWayToRowsWithout) {
  using Rows = std::vector<std::vector<Cell>>;
  // The rows of both pieces of statement 0, in order; a null cell is std::monostate.
  const Rows first = {{int64_t{1}, std::string("x")}, {int64_t{-2}, std::monostate{}}};
  const Rows third = {{std::string("y"), int64_t{3}}};
  // Typed rows over two pieces of one statement, then a statement of other rows.
  const std::vector<kovra::v1::ExecResponse> pieces = {
      Piece(0, {{"1", "x"}}, true), Piece(0, {{"-2", "null"}}, true), Piece(1, {{"y", "3"}}, true)};
  AnswerFolder rows, packed(kovra::Answers::kPacked);
  for (const auto& p : pieces) {
    ASSERT_TRUE(rows.Add(p).ok());
    ASSERT_TRUE(packed.Add(p).ok());
  }
  // The statement indexes are 0, 0, 1: the second piece continues the first result, and the third,
  // equal to the one result held by then, opens another.
  ASSERT_EQ(packed.results().size(), 2u);
  EXPECT_EQ(rows.results()[0].Values, first);
  EXPECT_TRUE(rows.results()[0].Cells.Empty());
  EXPECT_EQ(packed.results()[0].Cells.Unpack(), first);
  EXPECT_EQ(packed.results()[0].Cells.Width(), 2u);
  EXPECT_TRUE(packed.results()[0].Rows.empty());
  EXPECT_EQ(packed.results()[1].Cells.Unpack(), third);

  // A row without typed cells after packed ones: the earlier rows keep their typed cells, the
  // new one its texts, each at its own index.
  AnswerFolder mixed(kovra::Answers::kPacked);
  ASSERT_TRUE(mixed.Add(Piece(0, {{"1", "x"}, {"-2", "null"}}, true)).ok());
  ASSERT_TRUE(mixed.Add(Piece(0, {{"7", "z"}}, false)).ok());
  const StatementResult& r = mixed.results()[0];
  EXPECT_TRUE(r.Cells.Empty());
  EXPECT_EQ(r.Values, first);
  // Values stops at the two typed rows while Rows counts all three, so the untyped row's texts are
  // at index 2, not 0.
  ASSERT_EQ(r.Rows.size(), 3u);
  EXPECT_EQ(r.Rows[2], (std::vector<std::string>{"7", "z"}));
}

}  // namespace
}  // namespace kovra::client

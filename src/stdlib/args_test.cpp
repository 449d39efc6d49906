/*
 * Pins the exact messages and limits of the argument and option checks, since scripts show these
 * texts to their users. The checks run with the context of a fake run, and errors are compared by
 * message alone. Values are passed by index, so each message names a position one higher than the
 * index in the call.
 */
#include "stdlib/args.h"

#include <gtest/gtest.h>

#include "runtime/array.h"
#include "runtime/object.h"
#include "stdlib/testing.h"

namespace tavik::stdlib {
namespace {

using runtime::Value;
using testing::FakeRun;
using testing::MessageOf;

TEST(WantArgs, Messages) {
  FakeRun run;
  const auto ctx = run.Context();
  const std::vector<Value> none;
  const std::vector<Value> three(3, Value::Null());
  EXPECT_EQ(MessageOf(WantArgs(ctx, "f", none, 1, 1).error()), "f 1 parametre bekler, 0 verildi");
  EXPECT_EQ(MessageOf(WantArgs(ctx, "f", none, 1, -1).error()),
            "f en az 1 parametre bekler, 0 verildi");
  EXPECT_EQ(MessageOf(WantArgs(ctx, "f", three, 1, 2).error()),
            "f 1-2 arasi parametre bekler, 3 verildi");
  // A negative maximum sets no upper limit, and a minimum of 0 lets an empty call through.
  EXPECT_TRUE(WantArgs(ctx, "f", three, 0, -1).ok());
  EXPECT_TRUE(WantArgs(ctx, "f", none, 0, 0).ok());
}

TEST(ArgChecks, KindsAndMessages) {
  FakeRun run;
  const auto ctx = run.Context();
  auto object = runtime::NewObject();
  // The expectations below address these eight values by index, so new ones belong at the end, and
  // index 8 must then move with them.
  const std::vector<Value> args = {
      Value::Raw("<b>"),     Value::Int(5, types::Kind::Int8),
      Value::Null(),         Value::Float(2.0),
      Value(object),         Value(runtime::NewArray()),
      runtime::NewStr("12"), Value::Int(7, types::Kind::Uint16),
  };
  EXPECT_EQ(*ArgText(ctx, "f", args, 0), "<b>");
  EXPECT_EQ(*ArgInt(ctx, "f", args, 1), 5);
  EXPECT_EQ(*ArgInt(ctx, "f", args, 7), 7);
  EXPECT_EQ(*ArgFloat(ctx, "f", args, 1), 5.0);
  EXPECT_EQ(*ArgFloat(ctx, "f", args, 3), 2.0);
  // Comparing pointers shows that the object itself comes back, not a copy.
  EXPECT_EQ(*ArgObject(ctx, "f", args, 4), object.get());

  // A text of digits is refused as an integer, and a null is a wrong kind, not a missing argument.
  // Index 8 lies just past the eight values and so reports the ninth as missing.
  const std::pair<base::Error, const char*> cases[] = {
      {ArgText(ctx, "f", args, 1).error(), "f icin 2. parametre metin olmalidir, int8 verildi"},
      {ArgText(ctx, "f", args, 2).error(), "f icin 3. parametre metin olmalidir, null? verildi"},
      {ArgInt(ctx, "f", args, 3).error(), "f icin 4. parametre tamsayi olmalidir, float64 verildi"},
      {ArgInt(ctx, "f", args, 6).error(), "f icin 7. parametre tamsayi olmalidir, string verildi"},
      {ArgObject(ctx, "f", args, 5).error(), "f icin 6. parametre nesne olmalidir, array verildi"},
      {ArgObject(ctx, "f", args, 2).error(), "f icin 3. parametre nesne olmalidir, null? verildi"},
      {ArgFloat(ctx, "f", args, 0).error(), "f icin 1. parametre sayi olmalidir, text verildi"},
      {ArgFloat(ctx, "f", args, 8).error(), "f icin 9. parametre eksik"},
      {ArgText(ctx, "f", std::vector<Value>(2), 2).error(), "f icin 3. parametre eksik"},
  };
  for (const auto& [err, want] : cases) EXPECT_EQ(MessageOf(err), want);
}

TEST(CheckKeys, ReportsFirstUnknownKey) {
  FakeRun run;
  const auto ctx = run.Context();
  auto options = runtime::NewObject();
  const std::vector<std::string_view> accepted = {"port", "host"};
  EXPECT_TRUE(CheckKeys(ctx, "new http_client", *options, accepted).ok());
  // Only keys count here: a null value under an accepted key passes.
  options->Set("host", Value::Null());
  EXPECT_TRUE(CheckKeys(ctx, "new http_client", *options, accepted).ok());
  // Two unknown keys are present, and "prot", set first, is the one reported. It is close enough
  // to "port" to earn a suggestion.
  options->Set("prot", Value::Null());
  options->Set("x", Value::Null());
  EXPECT_EQ(MessageOf(CheckKeys(ctx, "new http_client", *options, accepted).error()),
            "new http_client: bilinmeyen ayar \"prot\"; \"port\" mi demek istediniz?");
  // Now "x" is the first unknown key. It resembles neither accepted key, so the message lists
  // both, sorted and not in the order they were passed.
  options->Delete("prot");
  EXPECT_EQ(MessageOf(CheckKeys(ctx, "new http_client", *options, accepted).error()),
            "new http_client: bilinmeyen ayar \"x\" (gecerli ayarlar: host, port)");
}

}  // namespace
}  // namespace tavik::stdlib

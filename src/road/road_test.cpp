// Finding a re-run's server among its globals: the count read off the bindings in place must
// agree with looking every global up by name, over random global scopes (fixed seeds).

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>

#include "interp/interp.h"
#include "parser/parser.h"
#include "road/register.h"
#include "road/road.h"
#include "runtime/env.h"
#include "runtime/instance.h"
#include "stdlib/registry.h"

namespace tavik::road {
namespace {

// The straightforward reading: every global by name, the last server in name order.
struct Expected {
  int count = 0;
  runtime::Value found;
  std::string names;
};
Expected ByNames(runtime::Env& globals) {
  Expected e;
  for (const std::string& name : globals.Names()) {
    const runtime::Binding* b = globals.LookupLocal(std::string_view(name));
    const runtime::Instance* obj = b ? b->value.AsInstance() : nullptr;
    if (obj == nullptr || obj->ClassName != "http_server") continue;
    if (e.count++ > 0) e.names += ", ";
    e.names += "$" + name;
    e.found = b->value;
  }
  return e;
}

TEST(ServerIn, AgreesWithLookingEveryGlobalUpByName) {
  // What a global may hold: a server, a server inside a list or an object (not a server
  // global), other library objects and plain values.
  static constexpr const char* kValues[] = {
      "new http_server()", "[new http_server()]", "{s: new http_server()}",
      "new html_document()", "1", "\"http_server\"", "func() end func",
  };
  std::unique_ptr<stdlib::Registry> registry = stdlib::Default();
  Register(*registry);
  for (uint32_t seed = 1; seed <= 60; ++seed) {
    std::mt19937 rng(seed);
    std::string source = "package main\nuse http_server, html_document\n";
    for (size_t n = rng() % 12; n > 0; --n) {
      source += "$g" + std::to_string(rng() % 16) + " = " + kValues[rng() % std::size(kValues)] +
                "\n";
    }
    parser::ParseResult parsed = parser::Parse("/app/main.tavik", source);
    ASSERT_TRUE(parsed.errors.empty()) << source;
    std::ostringstream out, err;
    interp::Options o;
    o.out = &out;
    o.err = &err;
    o.file = "/app/main.tavik";
    o.provider = registry.get();
    std::shared_ptr<interp::Interp> run = interp::New(std::move(o));
    ASSERT_TRUE(run->Run(parsed.program).ok()) << source << err.str();

    const Expected want = ByNames(run->Globals());
    auto got = ServerIn(run->Root(), run->Globals());
    if (want.count == 1) {
      ASSERT_TRUE(got.ok()) << "seed " << seed << "\n" << source;
      EXPECT_EQ(got->AsInstance(), want.found.AsInstance()) << "seed " << seed;
    } else {
      ASSERT_FALSE(got.ok()) << "seed " << seed << "\n" << source;
      const std::string message = got.error().Message();
      if (want.count == 0) {
        EXPECT_EQ(message, "calistirma bir http_server uretmedi") << "seed " << seed;
      } else {
        EXPECT_NE(message.find("(" + want.names + ")"), std::string::npos)
            << "seed " << seed << ": " << message;
      }
    }
  }
}

}  // namespace
}  // namespace tavik::road

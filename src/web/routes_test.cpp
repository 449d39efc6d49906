#include "web/routes.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "runtime/value.h"

namespace tavik::web {
namespace {

// The routes every run adds, in an order that is not the match order.
constexpr std::string_view kPatterns[] = {"/", "/topics/:topic", "/notes", "/a/*rest",
                                          "/topics/new"};

// What each path finds: the index of its route's handler and the route's parameters, as text.
std::string Answers(const RouteTable& table) {
  std::string out;
  for (std::string_view path :
       {"/", "/topics/go", "/topics/new", "/notes", "/a/b/c", "/nope", "/topics/"}) {
    const auto m = table.Find(path);
    out += std::string(path) + "=";
    if (m) {
      out += std::to_string(m->handler.int_value());
      for (const auto& [k, v] : m->params) out += " " + k + ":" + v;
    }
    out += ";";
  }
  return out;
}

RouteTable Table() {
  RouteTable t;
  for (size_t i = 0; i < std::size(kPatterns); ++i) {
    EXPECT_TRUE(t.Add(kPatterns[i], runtime::NewInt(int64_t(i))).ok());
  }
  return t;
}

// Tables built again and again on several threads at once, each thread keeping its own view of
// the compiled patterns and meeting some first (a pattern of its own), answer like a table
// built afterwards on this thread, and a duplicate is refused on every thread.
TEST(RouteTable, TablesBuiltOnManyThreadsAnswerAlike) {
  std::vector<std::string> got(4);
  {
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < got.size(); ++i) {
      threads.emplace_back([&got, i] {
        for (int run = 0; run < 50; ++run) {
          RouteTable t = Table();
          const std::string own = "/own/" + std::to_string(i) + "/:n" + std::to_string(run % 5);
          EXPECT_TRUE(t.Add(own, runtime::NewInt(7)).ok());
          EXPECT_FALSE(t.Add("/notes", runtime::NewInt(9)).ok());
          got[i] = Answers(t);
        }
      });
    }
  }
  const std::string want = Answers(Table());
  ASSERT_NE(want.find("/topics/go=1 topic:go;"), std::string::npos) << want;
  ASSERT_NE(want.find("/topics/new=4;"), std::string::npos) << want;
  for (const std::string& g : got) EXPECT_EQ(g, want);
}

}  // namespace
}  // namespace tavik::web

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "router/path.h"
#include "router/path_rule.h"
#include "router/pattern.h"
#include "router/table.h"

namespace tavik::router {
namespace {

TEST(CanonicalPath, Table) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "/"},
      {" \t", "/"},
      {"/", "/"},
      {"///", "/"},
      {"admin", "/admin"},
      {"users", "/users"},
      {"//admin", "/admin"},
      {"///admin//", "/admin"},
      {" /admin/ ", "/admin"},
      {"\t/x\n", "/x"},
      {"/admin/ /", "/admin"},
      {"/ /admin", "/admin"},
      {"/a//b", "/a/b"},
      {"/a//b//", "/a/b"},
      {"/a/ /b", "/a/ /b"},
      {"/./admin", "/admin"},
      {"/a/./b/.", "/a/b"},
      {"/a/x/../b", "/a/b"},
      {"/a/b/..", "/a"},
      {"/../admin", "/admin"},
      {"/../../..", "/"},
      {"/a/..x/b", "/a/..x/b"},
      {"/a/.../b", "/a/.../b"},
      {"/a/. ", "/a"},     // white space at the end leaves a "." part there
      {"/a/b/.. ", "/a"},  // and a ".." part
      {"/ ./a", "/a"},
      {"/a/b/ ..", "/a/b/ .."},  // a part with a blank in it is no ".." part
      {"/a/ /..", "/a"},
      {"/ADMIN", "/ADMIN"},
      {"/admin\xc2\xa0", "/admin"},  // a no-break space is white space too
  };
  for (const auto& c : cases) {
    const std::string once = CanonicalPath(c.in);
    EXPECT_EQ(once, c.want) << "in=" << c.in;
    EXPECT_EQ(CanonicalPath(once), once) << "in=" << c.in;
  }
  // A canonical path already in place is viewed, not copied.
  std::string storage;
  const std::string_view path = " //admin/ ";
  EXPECT_EQ(CanonicalInto(path, storage).data(), path.data() + 2);
  EXPECT_TRUE(storage.empty());
}

// Random paths of slashes, dots, letters and white space (a no-break space too) read as they
// read behind a leading blank, which no path that reads as itself has.
TEST(CanonicalPath, RandomPathsReadAsBehindABlank) {
  const std::string_view bits[] = {"/", "/", "/", ".",  "..",       "a",
                                   "bc", " ", "\t", "\xc2\xa0", "~"};
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  for (int i = 0; i < 5000; ++i) {
    std::string path;
    for (int n = std::uniform_int_distribution<int>(0, 8)(rng); n > 0; --n) {
      path += bits[std::uniform_int_distribution<size_t>(0, std::size(bits) - 1)(rng)];
    }
    EXPECT_EQ(CanonicalPath(path), CanonicalPath(" " + path)) << "in=" << path;
  }
}

TEST(Compile, Errors) {
  const struct {
    const char* pattern;
    const char* message;
  } cases[] = {
      {"", "url yolu bos olamaz"},
      {"  ", "url yolu bos olamaz"},
      {"/a/*", "/a/*: parametre adi bos olamaz"},
      {"/a/:", "/a/:: parametre adi bos olamaz"},
      {"/:/b", "/:/b: parametre adi bos olamaz"},
      {"/a/*p/b", "/a/*p/b: '*p' yalnizca desenin sonunda olabilir"},
      // The first failing part decides.
      {"/*p/:", "/*p/:: '*p' yalnizca desenin sonunda olabilir"},
  };
  for (const auto& c : cases) {
    auto p = Compile(c.pattern);
    ASSERT_FALSE(p.ok()) << c.pattern;
    EXPECT_EQ(p.error().Message(), c.message);
  }
}

TEST(Compile, SegmentsAndParams) {
  auto p = Compile("/users/:id/files/*rest/");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->Raw(), "/users/:id/files/*rest");
  EXPECT_EQ(p->Params(), (std::vector<std::string>{"id", "rest"}));
  EXPECT_EQ(p->Literals(), 2);
  EXPECT_TRUE(p->HasWild());
  // ':' or '*' inside a part is literal; an empty part is no part.
  auto q = Compile("/a:b/x*y//c");
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(q->Raw(), "/a:b/x*y/c");
  EXPECT_EQ(q->Literals(), 3);
  EXPECT_TRUE(q->Params().empty());
  EXPECT_TRUE(Compile("/")->Segments().empty());
}

TEST(PatternMatch, Table) {
  const struct {
    const char* pattern;
    const char* path;
    bool found;
    Params params;
  } cases[] = {
      {"/", "/", true, {}},
      {"/", "", true, {}},  // a blank path reads as "/"
      {"/", "/x", false, {}},
      {"/users", "/users/", true, {}},
      {"/users", " /users ", true, {}},
      {"/users", "/USERS", false, {}},
      {"/users", "users", true, {}},
      {"/users/:id", "/users/42", true, {{"id", "42"}}},
      {"/users/:id", "/users", false, {}},
      {"/users/:id", "/users/42/x", false, {}},
      {"/users/:id", "/users/a%20b", true, {{"id", "a%20b"}}},
      {"/files/*rest", "/files", true, {{"rest", ""}}},
      {"/files/*rest", "/files/", true, {{"rest", ""}}},
      {"/files/*rest", "/files/a/b", true, {{"rest", "a/b"}}},
      {"/files/*rest", "/files/a//b/", true, {{"rest", "a/b"}}},
      {"/files/*rest", "/files/./a/x/../b", true, {{"rest", "a/b"}}},
      {"/files/*rest", "/files/../b", false, {}},
      {"/files/*rest", "/file", false, {}},
      {"/*all", "/", true, {{"all", ""}}},
      {"/a/:x/b", "/a//b", false, {}},
      {"/a//b", "/a//b", true, {}},
      {"/a//b", "/a/b", true, {}},
      {"/:a/:a", "/1/2", true, {{"a", "2"}}},
  };
  for (const auto& c : cases) {
    auto p = Compile(c.pattern);
    ASSERT_TRUE(p.ok()) << c.pattern;
    auto m = p->Match(Path(c.path));
    EXPECT_EQ(m.has_value(), c.found) << c.pattern << " vs " << c.path;
    if (m) {
      EXPECT_EQ(*m, c.params) << c.pattern << " vs " << c.path;
    }
  }
}

TEST(Table, DuplicatesFailAndLeaveTheTableUnchanged) {
  Table<int> s;
  ASSERT_TRUE(s.Add("/users", 1).ok());
  for (const char* again : {"/users/", "  /users  ", "users"}) {
    auto st = s.Add(again, 2);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Message(), "bu url yolu zaten tanimli: /users");
    EXPECT_TRUE(IsDuplicate(st.error()));
    EXPECT_EQ(st.error().Cause().Message(), "bu url yolu zaten tanimli");
  }
  EXPECT_FALSE(IsDuplicate(s.Add("/a/*", 3).error()));
  EXPECT_EQ(s.Len(), 1u);
}

// At every size of table, a pattern already there, however written, is refused and a new one
// taken: small tables look through their routes, larger ones keep a set of patterns.
TEST(Table, DuplicatesRefusedAtEverySize) {
  for (int n = 1; n <= 40; ++n) {
    SCOPED_TRACE(n);
    Table<int> t;
    for (int i = 0; i < n; ++i) ASSERT_TRUE(t.Add("/r/" + std::to_string(i), i).ok());
    for (int i = 0; i < n; ++i) {
      EXPECT_TRUE(IsDuplicate(t.Add(" r/" + std::to_string(i) + "/", i).error())) << i;
    }
    EXPECT_TRUE(t.Add("/r/" + std::to_string(n), n).ok());
    EXPECT_TRUE(IsDuplicate(t.Add("/r/" + std::to_string(n), n).error()));
    EXPECT_EQ(t.Len(), static_cast<size_t>(n + 1));
  }
}

TEST(Table, SpecificityOrderWhateverTheAddOrder) {
  Table<std::string> s;
  for (const char* p : {"/files/*rest", "/*all", "/users/:id", "/:a/:b/:c", "/users/new", "/",
                        "/users/:name", "/users", "/a/b/*w"}) {
    ASSERT_TRUE(s.Add(p, p).ok()) << p;
  }
  EXPECT_EQ(s.Patterns(), (std::vector<std::string>{
                              "/users/new",    // 2 literals
                              "/users/:id",    // 1 literal, 2 segments, added before :name
                              "/users/:name",  //
                              "/users",        // 1 literal, 1 segment
                              "/:a/:b/:c",     // 0 literals, 3 segments
                              "/",             // 0 literals, 0 segments
                              "/a/b/*w",       // wild: 2 literals
                              "/files/*rest",  // wild: 1 literal
                              "/*all",         // wild: 0 literals
                          }));
}

// Tables of every size up to past the few settled by insertion, from patterns with many ties,
// settle in the order a stable sort by specificity gives the patterns as added.
TEST(Table, SettlesAsAStableSortAtEverySize) {
  std::vector<std::string> pool;
  for (const char* p : {"/", "/users", "/users/new", "/users/:id", "/:a", "/:a/:b", "/*all",
                        "/files/*rest", "/a/b/*w", "/:a/b/:c"}) {
    pool.emplace_back(p);
  }
  for (int i = 0; pool.size() < 40; ++i) {
    pool.push_back("/p" + std::to_string(i) + (i % 3 == 0 ? "/:x" : i % 3 == 1 ? "/*r" : ""));
  }
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  for (size_t n = 1; n <= pool.size(); ++n) {
    std::shuffle(pool.begin(), pool.end(), rng);
    Table<int> t;
    std::vector<std::shared_ptr<const Pattern>> added;
    for (size_t i = 0; i < n; ++i) {
      ASSERT_TRUE(t.Add(pool[i], static_cast<int>(i)).ok()) << pool[i];
      added.push_back(*SharedPattern(pool[i]));
    }
    std::stable_sort(added.begin(), added.end(),
                     [](const auto& a, const auto& b) { return MoreSpecific(*a, *b); });
    std::vector<std::string> want;
    for (const auto& p : added) want.push_back(p->Raw());
    EXPECT_EQ(t.Patterns(), want) << n;
  }
}

TEST(Table, MatchTakesTheFirstInOrder) {
  Table<std::string> s;
  for (const char* p : {"/users/:id", "/users/:name", "/users/new", "/files/*rest", "/:a/:b/:c"}) {
    ASSERT_TRUE(s.Add(p, p).ok());
  }
  const struct {
    const char* path;
    const char* handler;  // nullptr: no match
    Params params;
  } cases[] = {
      {"/users/new", "/users/new", {}},
      {"/users/new/", "/users/new", {}},
      {"/users/7", "/users/:id", {{"id", "7"}}},
      {"/files/a/b", "/:a/:b/:c", {{"a", "files"}, {"b", "a"}, {"c", "b"}}},
      {"/files/a/b/c", "/files/*rest", {{"rest", "a/b/c"}}},
      {"/files", "/files/*rest", {{"rest", ""}}},
      {"/other", nullptr, {}},
      {"/", nullptr, {}},
  };
  for (const auto& c : cases) {
    auto m = s.Match(Path(c.path));
    if (c.handler == nullptr) {
      EXPECT_FALSE(m.has_value()) << c.path;
      continue;
    }
    ASSERT_TRUE(m.has_value()) << c.path;
    EXPECT_EQ(*m->handler, c.handler) << c.path;
    EXPECT_EQ(m->params, c.params) << c.path;
  }
}

// The routes every run adds, in an order that is not the match order.
constexpr std::string_view kPatterns[] = {"/", "/topics/:topic", "/notes", "/a/*rest",
                                          "/topics/new"};

// What each path finds: the index of its route's handler and the route's parameters, as text.
std::string Answers(const Table<int>& table) {
  std::string out;
  for (std::string_view path :
       {"/", "/topics/go", "/topics/new", "/notes", "/a/b/c", "/nope", "/topics/"}) {
    const auto m = table.Match(Path(path));
    out += std::string(path) + "=";
    if (m) {
      out += std::to_string(*m->handler);
      for (const auto& [k, v] : m->params) out += " " + k + ":" + v;
    }
    out += ";";
  }
  return out;
}

Table<int> Routes() {
  Table<int> t;
  for (size_t i = 0; i < std::size(kPatterns); ++i) {
    EXPECT_TRUE(t.Add(kPatterns[i], static_cast<int>(i)).ok());
  }
  return t;
}

// Tables built again and again on several threads at once, each thread keeping its own view of
// the compiled patterns and meeting some first (a pattern of its own), answer like a table
// built afterwards on this thread, and a duplicate is refused on every thread.
TEST(Table, TablesBuiltOnManyThreadsAnswerAlike) {
  std::vector<std::string> got(4);
  {
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < got.size(); ++i) {
      threads.emplace_back([&got, i] {
        for (int run = 0; run < 50; ++run) {
          Table<int> t = Routes();
          const std::string own = "/own/" + std::to_string(i) + "/:n" + std::to_string(run % 5);
          EXPECT_TRUE(t.Add(own, 7).ok());
          EXPECT_FALSE(t.Add("/notes", 9).ok());
          got[i] = Answers(t);
        }
      });
    }
  }
  const std::string want = Answers(Routes());
  ASSERT_NE(want.find("/topics/go=1 topic:go;"), std::string::npos) << want;
  ASSERT_NE(want.find("/topics/new=4;"), std::string::npos) << want;
  for (const std::string& g : got) EXPECT_EQ(g, want);
}

TEST(PathRule, CoversByPartsOfTheOneReading) {
  struct Case {
    std::vector<std::string> paths, skip;
    const char* path;
    bool want;
  };
  const Case cases[] = {
      {{}, {}, "/anything", true},
      {{"/api"}, {}, "/api", true},
      {{"/api"}, {}, "/api/users", true},
      {{"/api"}, {}, "/apix", false},
      {{"/api/"}, {}, "/api/", true},
      {{"/api/"}, {}, "/api/users", true},
      {{"/api/"}, {}, "/api", true},  // "/api/" and "/api" are one route path
      {{"api"}, {}, "/api", true},
      {{"//api"}, {}, "/api/x", true},
      {{"/api"}, {}, "//api", true},
      {{"/api"}, {}, "/%2Fapi", false},  // paths come decoded; this one names no route /api
      {{"/api"}, {}, " /api/ ", true},
      {{"/api"}, {}, "/api//x", true},
      {{"/a//b"}, {}, "/a//b/c", true},
      {{"/a/b"}, {}, "/a//b", true},
      {{"/a/b"}, {}, "/a/x/../b/c", true},
      {{"/a/b"}, {}, "/a/b/../c", false},
      {{"/api"}, {"/api/"}, "//api", false},
      {{"/api"}, {}, "/./api", true},
      {{"/api"}, {}, "/API", false},
      {{"/"}, {}, "/x/y", true},
      {{""}, {}, "/x", true},
      {{"/admin"}, {}, "/administrator", false},
      {{"/a", "/b"}, {}, "/b/c", true},
      {{"/api"}, {"/api/health"}, "/api/health", false},
      {{"/api"}, {"/api/health"}, "/api/health/deep", false},
      {{"/api"}, {"/api/health"}, "/api/healthz", true},
      {{}, {"/admin"}, "/admin/users", false},
      {{}, {"/admin"}, "/administrator", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ((PathRule{c.paths, c.skip}.Applies(Path(c.path))), c.want) << c.path;
  }
}

}  // namespace
}  // namespace tavik::router

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "router/pattern.h"
#include "router/set.h"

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
    auto m = p->Match(c.path);
    EXPECT_EQ(m.has_value(), c.found) << c.pattern << " vs " << c.path;
    if (m) {
      EXPECT_EQ(*m, c.params) << c.pattern << " vs " << c.path;
    }
  }
}

TEST(Set, DuplicatesFailAndLeaveTheSetUnchanged) {
  Set<int> s;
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

TEST(Set, SpecificityOrderWhateverTheAddOrder) {
  Set<std::string> s;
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

TEST(Set, MatchTakesTheFirstInOrder) {
  Set<std::string> s;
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
    auto m = s.Match(c.path);
    if (c.handler == nullptr) {
      EXPECT_FALSE(m.has_value()) << c.path;
      continue;
    }
    ASSERT_TRUE(m.has_value()) << c.path;
    EXPECT_EQ(*m->handler, c.handler) << c.path;
    EXPECT_EQ(m->params, c.params) << c.path;
  }
}

}  // namespace
}  // namespace tavik::router

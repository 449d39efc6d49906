/*
 * Checks the path module's text rules and its two getters under a made-up working directory.
 * Contexts come from AppContext, calls go through CallMember, and results are compared as Show()
 * prints them. The directory need not exist, because the cases are decided from the text alone;
 * the one call to exists fails on its NUL byte before the system is asked.
 */
#include "stdlib/path.h"

#include <gtest/gtest.h>

#include <memory>

#include "runtime/module.h"
#include "stdlib/testing.h"

namespace tavik::stdlib {
namespace {

using runtime::Value;
using testing::CallMember;
using testing::Show;

// Takes a string_view so that the length travels along and a text with an embedded NUL arrives
// whole.
Value S(std::string_view s) { return runtime::NewStr(s); }

// Sets nothing but the working directory, the one piece of run state the tested members read.
runtime::Context AppContext(std::string cwd) {
  auto d = std::make_shared<runtime::ContextData>();
  d->cwd = std::move(cwd);
  return runtime::Context(d);
}

TEST(PathModule, LexicalRules) {
  struct Case {
    const char* member;
    std::vector<Value> args;
    const char* want;
  };
  // The explicit length is needed: built from the literal alone, the string would end at the NUL
  // and hold just "a".
  const std::string nul("a\0b", 3);
  // Worked examples: "a//b/", "./c/.." and "d/" join to "a/b/d", since c is cancelled by the ".."
  // after it. A leading ".." survives in a relative path, but climbing above the root stops there,
  // so "../../../.." from /srv/app is "/". The absolute row with a second argument shows that
  // extras are ignored.
  const Case cases[] = {
      {"join", {S("a"), S(""), S("b")}, "a/b"},
      {"join", {S("a/"), S("b")}, "a/b"},
      {"join", {S(""), S("")}, ""},
      {"join", {S("a//b/"), S("./c/.."), S("d/")}, "a/b/d"},
      {"join", {S("/"), S(".."), S("x")}, "/x"},
      {"join", {S(".."), S("a")}, "../a"},
      {"join", {S("a"), S("../..")}, ".."},
      {"join", {}, "ERR path.join en az 1 parametre bekler, 0 verildi"},
      {"join",
       {S("a"), Value::Int(1, types::Kind::Int8)},
       "ERR path.join icin 2. parametre metin olmalidir, int8 verildi"},
      {"base", {S("/srv/app/notes/")}, "notes"},
      {"base", {S("")}, "."},
      {"base", {S("///")}, "/"},
      {"base", {S("a/notes.txt"), S(".txt")}, "notes"},
      {"base", {S("notes.txt.txt"), S(".txt")}, "notes.txt"},
      {"base", {S("notes.TXT"), S(".txt")}, "notes.TXT"},
      {"base", {S("archive.tar.gz"), Value::Bool(true)}, "archive.tar"},
      {"base", {S("/x/.env"), Value::Bool(true)}, ""},
      {"base", {S("x.txt"), Value::Bool(false)}, "x.txt"},
      {"base",
       {S("x.txt"), Value::Raw(".txt")},
       "ERR path.base ikinci parametresi uzanti metni ya da true olmalidir, text verildi"},
      {"base",
       {S("x.txt"), Value::Null()},
       "ERR path.base ikinci parametresi uzanti metni ya da true olmalidir, null? verildi"},
      {"dir", {S("/a/b/")}, "/a/b"},
      {"dir", {S("a//b//c")}, "a/b"},
      {"dir", {S("file")}, "."},
      {"dir", {S("")}, "."},
      {"dir", {S("/")}, "/"},
      {"dir", {S("/../x")}, "/"},
      {"ext", {S("archive.tar.gz")}, ".gz"},
      {"ext", {S("README")}, ""},
      {"ext", {S("a.d/file")}, ""},
      {"ext", {S(".env")}, ".env"},
      {"ext", {S("dir.d/")}, ""},
      {"absolute", {S("..")}, "/srv"},
      {"absolute", {S("")}, "/srv/app"},
      {"absolute", {S("a/./b//")}, "/srv/app/a/b"},
      {"absolute", {S("../../../..")}, "/"},
      {"absolute", {S("/x/../y//"), S("ignored")}, "/y"},
      {"absolute", {}, "ERR path.absolute icin 1. parametre eksik"},
      // A NUL byte would cut the path short in the system: refused everywhere.
      {"join", {S("a"), S(nul)}, "ERR path.join: dosya yolu NUL karakteri iceremez"},
      {"base", {S(nul)}, "ERR path.base: dosya yolu NUL karakteri iceremez"},
      {"absolute", {S(nul)}, "ERR path.absolute: dosya yolu NUL karakteri iceremez"},
      {"exists", {S(nul)}, "ERR path.exists: dosya yolu NUL karakteri iceremez"},
  };
  const runtime::Ref<runtime::Module> m = PathModule();
  const runtime::Context ctx = AppContext("/srv/app");
  for (const Case& c : cases) {
    const std::string got = Show(CallMember(*m, c.member, ctx, c.args));
    // Successful rows leave out the type, as each of them yields a string; the suffix is added
    // here, while error texts are compared as they stand.
    const std::string want = std::string_view(c.want).starts_with("ERR")
                                 ? std::string(c.want)
                                 : std::string(c.want) + ":string";
    // The pointer difference is the row's index, which tells apart rows for the same member.
    EXPECT_EQ(got, want) << c.member << " #" << (&c - cases);
  }
}

// Getters live in a table of their own and take just the Context, so they are called directly and
// not through CallMember.
TEST(PathModule, Getters) {
  const runtime::Ref<runtime::Module> m = PathModule();
  const runtime::Context ctx = AppContext("/srv/app");
  EXPECT_EQ(Show(m->Getters.at("pwd")(ctx)), "/srv/app:string");
  EXPECT_EQ(Show(m->Getters.at("separator")(ctx)), "/:string");
}

}  // namespace
}  // namespace tavik::stdlib

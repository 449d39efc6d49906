#include "runtime/env.h"

#include <gtest/gtest.h>

#include <string>

namespace tavik::runtime {
namespace {

ast::Symbol Sym(const std::string& name) { return ast::Symbol::Intern(name); }

// A place noted by Where names the nearest binding for as long as it is the nearest one, also
// after the scope has grown and moved its bindings.
TEST(Env, WhereNamesTheNearestBindingWhileItIsTheNearest) {
  Ref<Env> globals = NewEnv();
  globals->Define(Sym("a"), Binding{NewInt(1)});
  globals->Define(Sym("x"), Binding{NewInt(2)});
  Ref<Env> inner = NewEnv(globals);
  inner->Define(Sym("y"), Binding{NewInt(3)});

  const uint32_t x_here = globals->Where(Sym("x"));
  const uint32_t x_inner = inner->Where(Sym("x"));
  ASSERT_NE(x_here, 0u);
  ASSERT_NE(x_inner, 0u);
  EXPECT_EQ(inner->Where(Sym("missing")), 0u);
  for (int i = 0; i < 40; ++i) globals->Define(Sym("g" + std::to_string(i)), Binding{NewInt(i)});
  globals->Define(Sym("x"), Binding{NewInt(5)});  // replaced in its place

  ASSERT_NE(globals->At(x_here, Sym("x")), nullptr);
  EXPECT_EQ(globals->At(x_here, Sym("x"))->value.int_value(), 5);
  EXPECT_EQ(inner->At(x_inner, Sym("x")), globals->At(x_here, Sym("x")));
  EXPECT_EQ(globals->At(x_here, Sym("a")), nullptr);  // another name's place

  inner->Define(Sym("x"), Binding{NewInt(9)});  // now hides the outer one
  EXPECT_EQ(inner->At(x_inner, Sym("x")), nullptr);
  EXPECT_EQ(inner->At(inner->Where(Sym("x")), Sym("x"))->value.int_value(), 9);
}

// A binding pointer stays the binding of its name while the scope's move count is unchanged:
// replacing a value or adding names within capacity keeps it, growing or dropping counts.
TEST(Env, BindingPointersHoldWhileTheScopeHasNotMoved) {
  Ref<Env> globals = NewEnv();
  globals->Define(Sym("a"), Binding{NewInt(1)});
  Binding* a = globals->LookupLocal(Sym("a"));
  uint32_t moves = globals->Moves();
  globals->Define(Sym("a"), Binding{NewInt(2)});
  globals->Define(Sym("b"), Binding{NewInt(3)});
  EXPECT_EQ(globals->Moves(), moves);
  EXPECT_EQ(globals->LookupLocal(Sym("a")), a);
  EXPECT_EQ(a->value.int_value(), 2);
  for (int i = 0; i < 40; ++i) {
    globals->Define(Sym("m" + std::to_string(i)), Binding{NewInt(i)});
    if (globals->Moves() != moves) {  // grown: the pointer may be stale; look again
      moves = globals->Moves();
      a = globals->LookupLocal(Sym("a"));
    }
    ASSERT_EQ(globals->LookupLocal(Sym("a")), a) << i;
  }
  EXPECT_NE(globals->Moves(), 0u);
  globals->DropAll();
  EXPECT_NE(globals->Moves(), moves);
}

}  // namespace
}  // namespace tavik::runtime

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

}  // namespace
}  // namespace tavik::runtime

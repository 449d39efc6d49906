/*
 * Checks which values yield a script: both text kinds do, while an integer source, a differently
 * cased class name and non-instances do not.
 */
#include "runtime/javascript_source.h"

#include <gtest/gtest.h>

#include "runtime/instance.h"
#include "runtime/object.h"

namespace tavik::runtime {
namespace {

Value Block(std::string_view class_name, Value source) {
  Ref<Instance> block = NewInstance(std::string(class_name));
  block->Fields->Set("source", std::move(source));
  return Value(std::move(block));
}

TEST(JavaScriptSource, OnlyABlockWithTextSource) {
  EXPECT_EQ(JavaScriptSource(Block("javascript_block", NewStr("f()"))), "f()");
  EXPECT_EQ(JavaScriptSource(Block("javascript_block", Value::Raw("g()"))), "g()");
  // The class matches here, so the refusal comes from the source's kind.
  EXPECT_FALSE(JavaScriptSource(Block("javascript_block", NewInt(1))));
  // Only the capital J differs, which pins the case-sensitive match.
  EXPECT_FALSE(JavaScriptSource(Block("Javascript_block", NewStr("f()"))));
  EXPECT_FALSE(JavaScriptSource(NewStr("f()")));
  EXPECT_FALSE(JavaScriptSource(Value()));
}

}  // namespace
}  // namespace tavik::runtime

// Javascript blocks: compiled once per interpreter and name into a `javascript_block` object.

#include "jscompile/jscompile.h"
#include "runtime/array.h"
#include "runtime/error.h"
#include "runtime/instance.h"
#include "runtime/interp.h"

namespace tavik::runtime {

bool Interp::DefineJavaScript(const ast::JavaScriptDecl* block) {
  // The first object compiled under a name is kept; a later call with that name succeeds without
  // compiling.
  if (js_blocks_.contains(block->name)) return true;
  auto compiled = jscompile::Compile(block);
  if (!compiled.ok()) {
    if (const auto* e = compiled.error().As<jscompile::Error>()) {
      // A compiler error of this type carries its own position inside the block; others are
      // reported at the block's start.
      return Fail(NewScriptError(e->pos, e->msg));
    }
    return Fail(Errorf(block->pos, "javascript blogu derlenemedi: %v", compiled.error()));
  }
  Ref<Instance> value = NewInstance("javascript_block");
  value->Fields->Set("name", NewStr(compiled->name));
  value->Fields->Set("source", NewStr(std::move(compiled->source)));
  std::vector<Value> functions;
  for (const std::string& f : compiled->functions) functions.push_back(NewStr(f));
  value->Fields->Set("functions", Value(NewArray(std::move(functions))));
  // Stored only once all fields are set, so a failed compile leaves no entry and a later call
  // compiles again.
  js_blocks_[block->name] = Value(std::move(value));
  return true;
}

}  // namespace tavik::runtime

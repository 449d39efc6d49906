// Javascript blocks: compiled once per parsed program, bound once per interpreter and name as a
// `javascript_block` object.

#include "interp/interp.h"
#include "jscompile/jscompile.h"
#include "runtime/array.h"
#include "runtime/error.h"
#include "runtime/heap.h"
#include "runtime/instance.h"

namespace tavik::interp {

using runtime::Errorf;
using runtime::Instance;
using runtime::NewArray;
using runtime::NewInstance;
using runtime::NewScriptError;
using runtime::NewStr;
using runtime::Ref;
using runtime::ShareValue;

using runtime::Value;

namespace {

// What every run of a program gets for one of its blocks: the refusal, or the texts of the
// block's value, shared between the request threads that re-run the program.
struct CompiledBlock {
  base::Error error;
  Value name;
  Value source;
  std::vector<Value> functions;
};

constexpr ast::MemoSlot<CompiledBlock> kCompiledSlot{"javascript block"};

Value SharedStr(std::string text) {
  Value v = NewStr(std::move(text));
  ShareValue(v);
  return v;
}

CompiledBlock CompileBlock(const ast::JavaScriptDecl* block) {
  CompiledBlock out;
  auto compiled = jscompile::Compile(block);
  if (!compiled.ok()) {
    if (const auto* e = compiled.error().As<jscompile::Error>()) {
      out.error = NewScriptError(e->pos, e->msg);
    } else {
      out.error = Errorf(block->pos, "javascript blogu derlenemedi: %v", compiled.error());
    }
    return out;
  }
  out.name = SharedStr(std::move(compiled->name));
  out.source = SharedStr(std::move(compiled->source));
  for (std::string& f : compiled->functions) out.functions.push_back(SharedStr(std::move(f)));
  return out;
}

}  // namespace

// A block always runs in the interpreter of the file that holds it, so the memo of that file's
// program is the one to key it in.
bool Interp::DefineJavaScript(const ast::JavaScriptDecl* block) {
  if (js_blocks_.contains(block->name)) return true;
  const CompiledBlock& compiled =
      program_->Memo(kCompiledSlot, block, [block] { return CompileBlock(block); });
  if (compiled.error) return Fail(compiled.error);
  Ref<Instance> value = NewInstance("javascript_block");
  value->Fields->Set("name", compiled.name);
  value->Fields->Set("source", compiled.source);
  value->Fields->Set("functions", Value(NewArray(compiled.functions)));
  js_blocks_[block->name] = Value(std::move(value));
  return true;
}

}  // namespace tavik::interp

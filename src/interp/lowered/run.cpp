// The ways into lowered code: from the tree's loops and calls, and the slot stack.

#include <algorithm>

#include "base/thread_caches.h"
#include "interp/lowered/frame.h"

namespace tavik::interp {

using runtime::Args;
using runtime::Binding;
using runtime::Env;
using runtime::Func;
using runtime::LoweredFunc;

using runtime::Value;

Flow Interp::RunLoweredStatement(const LoweredFunc& lf, Env* env) {
  const auto& fn = static_cast<const Lowered::Function&>(lf);
  Lowered::SlotFrame slots(this, fn.slots);
  // Where the names bound around the loop are in the scopes, found once each rather than on
  // every use.
  Lowered::OuterPlaces where;
  where.moves = env->Moves();
  Lowered::Frame f{this, env, slots.at(0), 0, &ret_, nullptr, slots.at(fn.vars), &where};
  return fn.body.RunStmts(f);
}

bool Interp::RunLowered(const LoweredFunc& lf, Env* outer, Value* slots, size_t given,
                        const token::Position& pos, Value& out) {
  const auto& fn = static_cast<const Lowered::Function&>(lf);
  Lowered::Frame f{this, outer, slots, fn.Given(given), &out, nullptr, slots + fn.vars};
  return fn.Call(f, given, pos, out);
}

bool Interp::CallLoweredFromTree(const ast::CallExpr* e, Func* fn, Env* env, Value& out) {
  const LoweredFunc& lf = *fn->Lowered();
  Lowered::SlotFrame slots(this, lf.slots);
  for (uint32_t i = 0; i < lf.params; ++i) {
    if (!Eval(e->args[i], env, *slots.at(i))) return false;
  }
  if (call_depth_ >= kMaxCallDepth || !StackHasRoom()) return Fail(TooDeep(e->pos));
  if (Stopping(e->pos)) return false;
  DepthGuard depth(call_depth_);
  return RunLowered(lf, fn->Scope(), slots.at(0), lf.params, e->pos, out);
}

bool Interp::CallLoweredWithArgs(const LoweredFunc& lf, Env* outer, Args args,
                                 const token::Position& pos, Value& out) {
  Lowered::SlotFrame slots(this, lf.slots);
  for (size_t i = 0; i < args.size(); ++i) *slots.at(i) = args[i];
  return RunLowered(lf, outer, slots.at(0), args.size(), pos, out);
}

Binding* Interp::Lowered::Frame::Note(uint32_t slot, ast::Symbol name) const {
  if (where->moves != outer->Moves()) {  // the scope moved its bindings: none noted holds
    std::fill(std::begin(where->bound), std::end(where->bound), nullptr);
    where->moves = outer->Moves();
  }
  uint32_t& at = where->where[slot];
  Binding* b = outer->At(at, name);
  if (!b) {
    at = outer->Where(name);
    b = at == 0 ? outer->Lookup(name) : outer->At(at, name);
  }
  if (b && Env::InThisScope(at)) where->bound[slot] = b;
  return b;
}

namespace {

// Empty chunks of the usual size that interpreters of this thread left behind. Plain words, so
// that an interpreter dropped after the thread's own objects are gone (at exit) finds it usable:
// once `gone`, chunks are freed instead of kept.
struct SpareChunks {
  static constexpr int kMax = 4;
  Value* chunks[kMax] = {};
  int count = 0;
  bool gone = false;
  ~SpareChunks() {
    gone = true;
    while (count > 0) delete[] chunks[--count];
  }
};
thread_local SpareChunks spare_chunks;
// A server thread about to idle gives its spare chunks back.
const base::ThreadCache spare_chunks_released([] {
  SpareChunks& s = spare_chunks;
  while (s.count > 0) delete[] s.chunks[--s.count];
});

}  // namespace

void Interp::SlotStack::Grow(size_t n) {
  // The frames below keep their chunk; a chunk once made is kept for later calls.
  if (next == chunks.size() || chunks[next].size < n) {
    const size_t size = std::max<size_t>(n, kChunk);
    std::unique_ptr<Value[]> values;
    SpareChunks& spare = spare_chunks;
    if (size == kChunk && spare.count > 0) {
      values.reset(spare.chunks[--spare.count]);
    } else {
      values = std::make_unique<Value[]>(size);
    }
    chunks.insert(chunks.begin() + static_cast<ptrdiff_t>(next), Chunk{std::move(values), size});
  }
  top = chunks[next].values.get();
  end = top + chunks[next].size;
  ++next;
}

Interp::SlotStack::~SlotStack() {
  SpareChunks& spare = spare_chunks;
  for (Chunk& c : chunks) {
    if (c.size == kChunk && !spare.gone && spare.count < SpareChunks::kMax) {
      spare.chunks[spare.count++] = c.values.release();
    }
  }
}

}  // namespace tavik::interp

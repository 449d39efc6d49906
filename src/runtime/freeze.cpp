#include "runtime/freeze.h"

#include <vector>

#include "runtime/array.h"
#include "runtime/func.h"
#include "runtime/heap.h"
#include "runtime/object.h"

namespace tavik::runtime {

void FreezeValue(const Value& v) {
  std::vector<Value> work{v};
  while (!work.empty()) {
    const Value item = std::move(work.back());
    work.pop_back();
    if (Array* a = item.AsArray(); a && !a->Frozen()) {
      a->Freeze();
      work.insert(work.end(), a->Items.rbegin(), a->Items.rend());
    } else if (Object* o = item.AsObject(); o && !o->Frozen()) {
      o->Freeze();
      for (auto it = o->Entries().rbegin(); it != o->Entries().rend(); ++it) {
        work.push_back(it->second);
      }
    } else if (const Native* n = item.AsNative()) {
      work.push_back(n->Bound);  // a frozen bound method must not change its receiver
    }
  }
  ShareValue(v);
}

void ShareText(TextBuffer* t) { t->MarkShared(); }

void ShareValue(const Value& root) {
  struct Walker final : Tracer {
    std::vector<HeapObject*> work;
    void Visit(const Value& v) override {
      if (!v.counted()) return;
      if (v.is(ValueKind::Str) || v.is(ValueKind::Raw)) {
        ShareText(v.buffer());
        return;
      }
      VisitObject(v.object());
    }
    void VisitObject(HeapObject* o) override {
      if (!o || o->Shared()) return;
      o->MarkShared();
      o->Unlink();
      o->OnShare();
      work.push_back(o);
    }
  };
  Walker walker;
  walker.Visit(root);
  while (!walker.work.empty()) {
    HeapObject* o = walker.work.back();
    walker.work.pop_back();
    o->Trace(walker);
  }
}

}  // namespace tavik::runtime

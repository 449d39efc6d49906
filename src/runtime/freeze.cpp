#include "runtime/freeze.h"

#include <unordered_map>
#include <unordered_set>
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
  ShareValue(v, Heap::Current());
}

void BreakContainers(const Value& v) {
  std::vector<Ref<HeapObject>> found;
  std::vector<Value> work{v};
  std::unordered_map<const HeapObject*, bool> seen;
  while (!work.empty()) {
    const Value item = std::move(work.back());
    work.pop_back();
    if (!item.AsArray() && !item.AsObject()) continue;
    if (!seen.emplace(item.object(), true).second) continue;
    found.emplace_back(item.object());
    if (const Array* a = item.AsArray()) {
      work.insert(work.end(), a->Items.begin(), a->Items.end());
    } else {
      for (const auto& [key, x] : item.AsObject()->Entries()) work.push_back(x);
    }
  }
  for (const Ref<HeapObject>& o : found) o->Break();
}

void LetGoShared(Value v) {
  Heap* heap = Heap::Current();
  if (!heap) return;
  // The objects reachable from `v` are held by it while they are walked, so adopting (which may
  // drop what only the heap holds) frees none of them.
  struct Walker final : Tracer {
    std::unordered_set<const HeapObject*> seen;
    std::vector<HeapObject*> work;
    void Visit(const Value& x) override { VisitObject(x.object()); }
    void VisitObject(HeapObject* o) override {
      if (o && o->Shared() && seen.insert(o).second) work.push_back(o);
    }
  };
  Walker w;
  w.Visit(v);
  while (!w.work.empty()) {
    HeapObject* o = w.work.back();
    w.work.pop_back();
    // Held already (shared by this run, or let go before): so is what it reached then.
    if (heap->AdoptOnce(o)) o->Trace(w);
  }
}

void CollectShared(std::vector<Value> roots) {
  // Every shared object the roots reach, held here once each, and how many references to it
  // the roots and those objects make.
  struct Walker final : Tracer {
    std::unordered_map<HeapObject*, size_t> index;
    std::vector<Ref<HeapObject>> objects;
    std::vector<size_t> found;
    std::vector<size_t> work;
    void Visit(const Value& v) override { VisitObject(v.object()); }
    void VisitObject(HeapObject* o) override {
      if (!o || !o->Shared()) return;
      auto [it, added] = index.emplace(o, objects.size());
      if (added) {
        objects.emplace_back(o);
        found.push_back(0);
        work.push_back(it->second);
      }
      ++found[it->second];
    }
  };
  Walker w;
  for (const Value& r : roots) w.Visit(r);
  while (!w.work.empty()) {
    const size_t i = w.work.back();
    w.work.pop_back();
    w.objects[i]->Trace(w);
  }
  // An object with more holders than those (and this walk's own) is held from outside: it and
  // all it reaches stay.
  struct Marker final : Tracer {
    Walker* w;
    std::vector<bool> keep;
    std::vector<size_t> work;
    void Visit(const Value& v) override { VisitObject(v.object()); }
    void VisitObject(HeapObject* o) override {
      auto it = w->index.find(o);
      if (it == w->index.end() || keep[it->second]) return;
      keep[it->second] = true;
      work.push_back(it->second);
    }
  };
  Marker m;
  m.w = &w;
  m.keep.assign(w.objects.size(), false);
  for (size_t i = 0; i < w.objects.size(); ++i) {
    if (w.objects[i]->RefCount() > 1 + w.found[i]) m.VisitObject(w.objects[i].get());
  }
  while (!m.work.empty()) {
    const size_t i = m.work.back();
    m.work.pop_back();
    w.objects[i]->Trace(m);
  }
  roots.clear();
  for (size_t i = 0; i < w.objects.size(); ++i) {
    if (!m.keep[i]) w.objects[i]->Break();
  }
}

void ShareText(TextBuffer* t) { t->MarkShared(); }

void ShareValue(const Value& root, Heap* adopt) {
  struct Walker final : Tracer {
    Heap* adopt;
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
      if (adopt) adopt->Adopt(o);
      work.push_back(o);
    }
  };
  Walker walker;
  walker.adopt = adopt;
  walker.Visit(root);
  while (!walker.work.empty()) {
    HeapObject* o = walker.work.back();
    walker.work.pop_back();
    o->Trace(walker);
  }
}

void PinValue(const Value& root, bool pinned) {
  // The shared modules, functions and texts reachable from `root` through modules, with the
  // references to each from `root`'s slot and from the modules reached. Other objects (an
  // instance's methods, say) may change while registered, so neither they nor what they reach
  // are pinned.
  struct Walker final : Tracer {
    std::unordered_map<Counted*, uint32_t> inner;
    std::vector<HeapObject*> reached;
    std::vector<TextBuffer*> texts;
    void Visit(const Value& v) override {
      if (!v.counted()) return;
      if (v.is(ValueKind::Str) || v.is(ValueKind::Raw)) {
        TextBuffer* t = v.buffer();
        if (t->Shared() && inner[t]++ == 0) texts.push_back(t);
        return;
      }
      VisitObject(v.object());
    }
    void VisitObject(HeapObject* o) override {
      // A run's own object is never process-lived.
      if (!o || !o->Shared()) return;
      const ObjectKind k = o->object_kind();
      if ((k == ObjectKind::Module || k == ObjectKind::Native) && inner[o]++ == 0) {
        reached.push_back(o);
      }
    }
  };
  Walker walker;
  walker.Visit(root);
  for (size_t i = 0; i < walker.reached.size(); ++i) {
    if (walker.reached[i]->object_kind() == ObjectKind::Module) walker.reached[i]->Trace(walker);
  }
  // Only what nothing outside holds is pinned: a holder from before would let go uncounted.
  const auto pin = [&](auto* c) {
    if (!pinned) {
      if (c->Pinned()) c->SetPinned(false);
    } else if (c->RefCount() == walker.inner[c]) {
      c->SetPinned(true);
    }
  };
  for (HeapObject* o : walker.reached) pin(o);
  for (TextBuffer* t : walker.texts) pin(t);
}

}  // namespace tavik::runtime

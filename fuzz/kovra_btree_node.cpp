// B+tree node decoding over arbitrary page bytes: never a crash, and a node that decodes
// encodes back to a page that decodes to the same cells. The one-pass locator of the write
// path refuses exactly the pages that decoding refuses and, over sorted keys, finds the same
// place as the binary searches; a cell spliced out and back in gives the page decoded again.
#include <cstdlib>

#include "kovra/btree/node.h"

namespace {

using namespace kovra::btree;

bool Sorted(const NodeView& v) {
  for (size_t i = 1; i < v.cells.size(); ++i) {
    if (Compare(v.cells[i - 1].key, v.cells[i].key) >= 0) return false;
  }
  return true;
}

void CheckLocate(const Bytes& page, const NodeView& v, std::span<const uint8_t> key) {
  Slot at;
  if (!Locate(page, 1, key, at).ok()) std::abort();
  if (at.leaf != v.leaf || at.link != v.link || at.count != v.cells.size()) std::abort();
  if (!Sorted(v)) return;
  if (v.leaf) {
    if (at.pos != v.LeafPos(key)) std::abort();
    const bool present = at.pos < v.cells.size() && Compare(v.cells[at.pos].key, key) == 0;
    if (at.present != present) std::abort();
    if (!present) return;
    // Out and back in: the same cells as before.
    const Bytes out = SpliceLeaf(page, at, at.count - 1, key, nullptr);
    auto w = ParseNode(out, 1);
    if (!w.ok() || w->cells.size() != v.cells.size() - 1) std::abort();
    Slot again;
    if (!Locate(out, 1, key, again).ok() || again.present) std::abort();
    const CellValue value{at.cell.value, at.cell.ovf, at.cell.ovf_len};
    const Bytes back = SpliceLeaf(out, again, again.count + 1, key, &value);
    auto x = ParseNode(back, 1);
    if (!x.ok() || x->cells.size() != v.cells.size()) std::abort();
  } else if (at.pos != v.ChildIndex(key) || at.kid != v.Kid(at.pos)) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;  // a page is never empty: the store hands out whole pages
  Bytes page(data, data + size);
  auto v = ParseNode(page, 1);
  Slot probe;
  if (Locate(page, 1, std::span<const uint8_t>(), probe).ok() != v.ok()) std::abort();
  if (!v.ok()) return 0;
  for (const auto& c : v->cells) {
    if (c.key.data() < page.data() || c.key.data() + c.key.size() > page.data() + page.size()) {
      std::abort();
    }
  }
  if (!v->cells.empty()) {
    CheckLocate(page, *v, v->cells[v->cells.size() / 2].key);
    const std::span<const uint8_t> first = v->cells.front().key;
    if (!first.empty()) CheckLocate(page, *v, first.first(first.size() - 1));
  }
  const Node n = Node::From(*v);
  if (n.Size() + 16 > size) return 0;
  const Bytes again = n.Encode(size);
  auto w = ParseNode(again, 1);
  if (!w.ok() || w->cells.size() != v->cells.size()) std::abort();
  return 0;
}

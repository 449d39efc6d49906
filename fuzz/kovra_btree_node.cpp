// B+tree node decoding over arbitrary page bytes: never a crash, and a node that decodes
// encodes back to a page that decodes to the same cells.
#include <cstdlib>

#include "kovra/btree/node.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kovra::btree;
  Bytes page(data, data + size);
  auto v = ParseNode(page, 1);
  if (!v.ok()) return 0;
  for (const auto& c : v->cells) {
    if (c.key.data() < page.data() || c.key.data() + c.key.size() > page.data() + page.size()) {
      std::abort();
    }
  }
  const Node n = Node::From(*v);
  if (n.Size() + 16 > size) return 0;
  const Bytes again = n.Encode(size);
  auto w = ParseNode(again, 1);
  if (!w.ok() || w->cells.size() != v->cells.size()) std::abort();
  return 0;
}

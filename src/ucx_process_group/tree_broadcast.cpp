#include "tree_broadcast.hpp"

namespace orbel::ucx {

TreeLinks tree_links(int rank, int size, int root) {
  // Ranks relative to the root, which is 0 in the tree.
  const int me = (rank - root + size) % size;
  auto actual = [&](int relative) { return (relative + root) % size; };
  int mask = 1;
  while (mask < size && (me & mask) == 0) mask <<= 1;
  TreeLinks links;
  if (me != 0) links.parent = actual(me - mask);
  for (int m = mask >> 1; m > 0; m >>= 1) {
    if (me + m < size) links.children.push_back(actual(me + m));
  }
  return links;
}

void schedule_tree_broadcast(Collective& c, int root, ByteSpan data) {
  const TreeLinks links = tree_links(c.rank(), c.size(), root);
  if (links.parent >= 0) {
    c.round();
    c.recv(links.parent, data);
  }
  if (links.children.empty()) return;
  // An inner rank passes on bytes it has just received: its next call
  // writes them again (see memory_pull.hpp).
  if (links.parent >= 0) c.send_through_ucx();
  c.round();
  for (int child : links.children) c.send(child, data);
}

}  // namespace orbel::ucx

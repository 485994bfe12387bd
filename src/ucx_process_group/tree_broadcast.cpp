#include "tree_broadcast.hpp"

namespace orbel::ucx {

void schedule_tree_broadcast(Collective& c, int root, ByteSpan data) {
  const int n = c.size();
  // Ranks relative to the root, which is 0 in the tree.
  const int me = (c.rank() - root + n) % n;
  auto actual = [&](int relative) { return (relative + root) % n; };

  int mask = 1;
  while (mask < n && (me & mask) == 0) mask <<= 1;
  if (me != 0) {
    c.round();
    c.recv(actual(me - mask), data);
  }
  bool opened = false;
  for (int m = mask >> 1; m > 0; m >>= 1) {
    if (me + m >= n) continue;
    if (!opened) c.round();
    opened = true;
    c.send(actual(me + m), data);
  }
}

}  // namespace orbel::ucx

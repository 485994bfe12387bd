#pragma once

#include <c10/util/SmallVector.h>

#include "collective.hpp"

namespace orbel::ucx {

// Where a rank sits in the binomial tree of a broadcast from `root`: the
// rank it takes the bytes from (-1 for the root) and those it hands them
// to, largest subtree first.
struct TreeLinks {
  int parent = -1;
  c10::SmallVector<int, 8> children;
};
TreeLinks tree_links(int rank, int size, int root);

// Binomial tree from `root`: a rank takes the bytes once from its parent,
// then hands them to its children, largest subtree first, so that every
// rank has them after ceil(log2(size)) steps. Latency-optimal; each rank
// sends the whole buffer to each child.
void schedule_tree_broadcast(Collective& c, int root, ByteSpan data);

}  // namespace orbel::ucx

#pragma once

#include "collective.hpp"

namespace orbel::ucx {

// Binomial tree from `root`: a rank takes the bytes once from its parent,
// then hands them to its children, largest subtree first, so that every
// rank has them after ceil(log2(size)) steps. Latency-optimal; each rank
// sends the whole buffer to each child.
void schedule_tree_broadcast(Collective& c, int root, ByteSpan data);

}  // namespace orbel::ucx

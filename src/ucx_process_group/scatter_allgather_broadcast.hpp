#pragma once

#include "collective.hpp"

namespace orbel::ucx {

// A large broadcast to three ranks or more: the root sends each rank one
// part of the data, then every rank passes its part to all the others at
// once. The root sends 2 (n - 1) / n of the data instead of a tree's
// log2 n copies of all of it, and no rank waits for a whole copy to pass
// down a branch before its own part moves on.
void schedule_scatter_allgather_broadcast(Collective& c, int root, ByteSpan data);

}  // namespace orbel::ucx

#pragma once

#include <cstdint>
#include <memory>

#include "allreduce_op.hpp"

namespace orbel::ucx {

// For large buffers: the buffer is cut into one part per rank; every rank
// sends each peer that peer's part and folds the parts it gets into its
// own (a reduce-scatter in one step), then sends its folded part to every
// peer (an allgather in one step). Each rank sends and folds 1 - 1/size of
// the buffer, against log2(size) whole buffers for recursive doubling.
// Each part is folded by one rank only, so every rank ends with the same
// bits. Parts move in pieces, the allgather of one piece beside the
// reduce-scatter of the next.
std::shared_ptr<Operation> make_scatter_gather_allreduce(int rank, int size, uint32_t sequence,
                                                         c10d::ReduceOp::RedOpType op,
                                                         AllreduceBuffer buffer);

}  // namespace orbel::ucx

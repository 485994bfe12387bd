#pragma once

#include <cstdint>
#include <memory>

#include <c10/core/ScalarType.h>
#include <torch/csrc/distributed/c10d/Types.hpp>

#include "operation.hpp"

namespace orbel::ucx {

struct AllreduceBuffer {
  void* data;
  size_t count;  // elements
  size_t bytes;
  c10::ScalarType type;
};

// The tag step of recursive doubling's first exchange (the whole
// all-reduce at two ranks).
inline constexpr uint32_t kFirstDoublingRound = 1;

// Small buffers: recursive doubling, with the ranks beyond the largest
// power of two first folded into a partner and served the result at the
// end; every exchange moves the whole buffer. Large ones: see
// scatter_gather_allreduce.hpp.
std::shared_ptr<Operation> make_allreduce(int rank, int size, uint32_t sequence,
                                          c10d::ReduceOp::RedOpType op, AllreduceBuffer buffer);

// Recursive doubling whatever the size, named as the collective `kind`
// that runs as it (a small reduce-scatter: see reduction_ops.cpp).
std::shared_ptr<Operation> make_doubling_allreduce(OperationLabel::Kind kind, int rank, int size,
                                                   uint32_t sequence, c10d::ReduceOp::RedOpType op,
                                                   AllreduceBuffer buffer);

}  // namespace orbel::ucx

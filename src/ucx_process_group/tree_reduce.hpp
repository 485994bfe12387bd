#pragma once

#include <cstddef>

#include <c10/core/ScalarType.h>
#include <torch/csrc/distributed/c10d/Types.hpp>

#include "collective.hpp"

namespace orbel::ucx {

struct Reduction {
  c10d::ReduceOp::RedOpType op;
  c10::ScalarType type;
  size_t count;  // elements
};

// Binomial tree into `root`: a rank takes its children's partial results
// (all posted at once), folds them into its own in child order and passes
// the result to its parent. `input` is left as it is except on the root,
// where `result` may be the same memory.
void schedule_tree_reduce(Collective& c, int root, const void* input, void* result, size_t bytes,
                          Reduction reduction);

}  // namespace orbel::ucx

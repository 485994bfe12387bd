#pragma once

#include <cstddef>

#include <c10/core/ScalarType.h>
#include <torch/csrc/distributed/c10d/Types.hpp>

namespace orbel::ucx {

// Throws std::invalid_argument, naming `what` (the collective) and the op
// or type, unless this op can combine this element type.
void check_reducible(c10d::ReduceOp::RedOpType op, c10::ScalarType type,
                     const char* what = "allreduce");

// acc[i] = op(first, second) for i < count, where (first, second) is
// (other[i], acc[i]) when other_first, else (acc[i], other[i]). Keeping the
// lower rank's operand first makes every rank compute the same bits.
void reduce_into(c10d::ReduceOp::RedOpType op, c10::ScalarType type, void* acc, const void* other,
                 size_t count, bool other_first);

}  // namespace orbel::ucx

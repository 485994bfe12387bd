#pragma once

#include <cstddef>

#include <c10/core/ScalarType.h>
#include <torch/csrc/distributed/c10d/Types.hpp>

namespace orbel::ucx {

// Throws a "not supported" error unless allreduce can combine this pair.
void check_reducible(c10d::ReduceOp::RedOpType op, c10::ScalarType type);

// acc[i] = op(first, second) for i < count, where (first, second) is
// (other[i], acc[i]) when other_first, else (acc[i], other[i]). Keeping the
// lower rank's operand first makes every rank compute the same bits.
void reduce_into(c10d::ReduceOp::RedOpType op, c10::ScalarType type, void* acc, const void* other,
                 size_t count, bool other_first);

}  // namespace orbel::ucx

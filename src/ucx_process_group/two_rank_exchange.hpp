#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <ATen/core/Tensor.h>
#include <torch/csrc/distributed/c10d/Types.hpp>

#include "immediate_transfer.hpp"
#include "operation.hpp"

namespace orbel::ucx {

// At two ranks, an all-reduce and a barrier are each one exchange: every
// rank sends its part to the other and takes the other's. These give the
// exchange's two transfers, with the peer and tags of the full schedules,
// and the operation that finishes an exchange whose send went inside the
// call (see Communicator::exchange_now).
struct Exchange {
  ImmediateTransfer send;
  ImmediateTransfer recv;
};

// For an all-reduce of contiguous `data`, small enough, at two ranks, with
// the peer's part received into `theirs` (as long as `data`); else nothing.
std::optional<Exchange> allreduce_exchange(int rank, int size, uint32_t sequence,
                                           const at::Tensor& data, void* theirs);
// Folds the peer's part into `data`, the lower rank's operand first, as
// the schedule does: both ranks hold the same bits.
void fold_exchanged(int rank, c10d::ReduceOp::RedOpType op, const at::Tensor& data,
                    const void* theirs);
// The receive of the peer's part, then the fold.
std::shared_ptr<Operation> allreduce_exchange_rest(int rank, uint32_t sequence,
                                                   c10d::ReduceOp::RedOpType op,
                                                   const at::Tensor& data);

std::optional<Exchange> barrier_exchange(int rank, int size, uint32_t sequence);
std::shared_ptr<Operation> barrier_exchange_rest(int rank, uint32_t sequence);

}  // namespace orbel::ucx

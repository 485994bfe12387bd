#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <ATen/core/Tensor.h>
#include <torch/csrc/distributed/c10d/Types.hpp>

#include "collective.hpp"
#include "immediate_transfer.hpp"
#include "operation.hpp"

namespace orbel::ucx {

// At two ranks, an all-reduce, a reduce-scatter, a barrier, an all-gather
// and an all-to-all are each one exchange: every rank sends its part to the other and takes
// the other's. These give the exchange's two transfers, with the peer and
// tags of the full schedules, and the operation that finishes an exchange
// whose send went inside the call (see Communicator::exchange_now).
struct Exchange {
  ImmediateTransfer send;
  ImmediateTransfer recv;
  uint32_t step = 0;  // of both tags
  OwnPart own;        // copied before the peer's part comes, if any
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

// For a reduce-scatter of the plain, flat `input` (the ranks' parts in
// order) into the plain `output`, with the peer's part for us received into
// `theirs` (as long as `output`); our own part is copied into `output`
// first, and fold_exchanged() then folds theirs in. Else nothing.
std::optional<Exchange> reduce_scatter_exchange(int rank, int size, uint32_t sequence,
                                                const at::Tensor& input, const at::Tensor& output,
                                                void* theirs);
std::shared_ptr<Operation> reduce_scatter_exchange_rest(int rank, uint32_t sequence,
                                                        c10d::ReduceOp::RedOpType op,
                                                        const at::Tensor& output);

std::optional<Exchange> barrier_exchange(int rank, int size, uint32_t sequence);

// For the collectives that move bytes without combining them, when every
// tensor is contiguous (inputs: plain bytes) and small enough; else
// nothing. An all-gather of one input into the flat `output` (the ranks'
// parts in order) or into the list `outputs`:
std::optional<Exchange> allgather_into_exchange(int rank, int size, uint32_t sequence,
                                                const at::Tensor& input, const at::Tensor& output);
std::optional<Exchange> allgather_exchange(int rank, int size, uint32_t sequence,
                                           const at::Tensor& input,
                                           c10::ArrayRef<at::Tensor> outputs);
// An all-to-all of rows of dim 0: in_rows[r] rows of `input` go to rank r,
// out_rows[r] rows of `output` take rank r's.
std::optional<Exchange> alltoall_rows_exchange(int rank, int size, uint32_t sequence,
                                               const at::Tensor& input, const at::Tensor& output,
                                               c10::ArrayRef<int64_t> in_rows,
                                               c10::ArrayRef<int64_t> out_rows);
// The receive of such an exchange, into memory that `held` owns; its
// result is `held`.
std::shared_ptr<Operation> bytes_exchange_rest(OperationLabel::Kind kind, int rank,
                                               uint32_t sequence, const Exchange& exchange,
                                               c10::ArrayRef<at::Tensor> held);
std::shared_ptr<Operation> barrier_exchange_rest(int rank, uint32_t sequence);

}  // namespace orbel::ucx

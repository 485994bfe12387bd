#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <ATen/core/Tensor.h>
#include <torch/csrc/distributed/c10d/Types.hpp>

#include "operation.hpp"

namespace orbel::ucx {

// The collectives that combine tensors, besides allreduce. The tensors and
// the op are checked by the caller; these build the schedules.

// `tensor` is every rank's input and the root's output.
std::shared_ptr<Operation> make_reduce(int rank, int size, uint32_t sequence, int root,
                                       c10d::ReduceOp::RedOpType op, const at::Tensor& tensor);
// `output` receives the combination of every rank's inputs[rank], folded
// in rank order.
std::shared_ptr<Operation> make_reduce_scatter(int rank, int size, uint32_t sequence,
                                               c10d::ReduceOp::RedOpType op,
                                               const std::vector<at::Tensor>& inputs,
                                               const at::Tensor& output);
// The same, with rank r's input the r-th part of `input` (size times as
// long as `output`).
std::shared_ptr<Operation> make_reduce_scatter_flat(int rank, int size, uint32_t sequence,
                                                    c10d::ReduceOp::RedOpType op,
                                                    const at::Tensor& input,
                                                    const at::Tensor& output);

}  // namespace orbel::ucx

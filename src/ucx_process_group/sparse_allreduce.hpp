#pragma once

#include <vector>

#include <ATen/core/Tensor.h>
#include <torch/csrc/distributed/c10d/Backend.hpp>
#include <torch/csrc/distributed/c10d/Types.hpp>

namespace orbel::ucx {

// Whether an allreduce is handed one sparse COO tensor, which
// sparse_allreduce() takes instead of the dense path.
inline bool sparse_call(const std::vector<at::Tensor>& tensors) {
  return tensors.size() == 1 && tensors[0].is_sparse();
}

// The sum of every rank's sparse COO tensor, as Gloo makes it: each rank
// coalesces its own, the ranks all-gather their sizes and counts of
// entries, then their indices and values (padded to the largest count),
// and each sums them all and coalesces. The result is written into the
// caller's tensor in place (it may gain or lose entries) and is also the
// work's result.
//
// Runs inside the call, through `group`'s own collectives, so that it
// keeps its place in the order of collectives whatever the caller starts
// next; the handle it returns has finished. A failure of those
// collectives breaks the group as theirs always do; the handle's wait()
// then throws it. Ranks whose tensors differ in size, dimensions or
// element type all learn it from the gathered sizes and fail alike,
// naming the first rank that differs from rank 0; the group stays
// usable, since every rank has taken part in the same collectives.
// Throws std::invalid_argument at once for an op other than SUM or a
// tensor not in CPU memory.
c10::intrusive_ptr<c10d::Work> sparse_allreduce(c10d::Backend& group, at::Tensor& tensor,
                                                const c10d::AllreduceOptions& opts);

}  // namespace orbel::ucx

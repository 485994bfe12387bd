#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include <ATen/core/Tensor.h>
#include <c10/util/ArrayRef.h>

#include "immediate_transfer.hpp"

namespace orbel::ucx {

// A small rooted collective in which this rank makes a single transfer
// (see immediate_transfer.hpp), and the root's copy of its own part.
struct LoneTransfer {
  ImmediateTransfer transfer;
  OwnPart own;  // the root's, at two ranks
};

// Each gives the lone transfer of `rank` in collective `sequence`, with the
// same peer and tag as the collective's schedule, when there is one and
// every tensor it touches is contiguous and small; else nothing. Arguments
// are those already checked for the call.
std::optional<LoneTransfer> lone_broadcast_transfer(int rank, int size, uint32_t sequence,
                                                    int root, const at::Tensor& tensor);
std::optional<LoneTransfer> lone_scatter_transfer(int rank, int size, uint32_t sequence, int root,
                                                  c10::ArrayRef<at::Tensor> inputs,
                                                  const at::Tensor& output);
std::optional<LoneTransfer> lone_gather_transfer(int rank, int size, uint32_t sequence, int root,
                                                 const at::Tensor& input,
                                                 c10::ArrayRef<at::Tensor> outputs);

}  // namespace orbel::ucx

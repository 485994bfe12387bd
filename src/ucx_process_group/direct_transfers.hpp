#pragma once

#include <cstdint>
#include <optional>

#include <ATen/core/Tensor.h>
#include <c10/util/ArrayRef.h>
#include <c10/util/SmallVector.h>

#include "immediate_transfer.hpp"

namespace orbel::ucx {

// Every transfer of a rank in a small collective, when it makes more than
// one (see Communicator::complete_all_now): a gather's or scatter's root
// among three ranks or more, one with each peer, with its copy of its own
// part; a broadcast's root or inner ranks, the receive from the parent
// first, then the sends to the children.
struct DirectTransfers {
  c10::SmallVector<ImmediateTransfer, 8> transfers;
  OwnPart own;
};

// The most peers a root tries so; a larger group's root starts the
// operation.
inline constexpr int kMostDirectPeers = 64;

// Each gives the transfers of `rank` in collective `sequence`, with the
// same peers and tags as the collective's schedule, when it makes two to
// kMostDirectPeers of them (for a gather or scatter: when it is the root
// of three ranks or more) and every tensor it touches is contiguous and
// small; else nothing. Arguments are those already checked for the call.
std::optional<DirectTransfers> direct_gather_transfers(int rank, int size, uint32_t sequence,
                                                   int root, const at::Tensor& input,
                                                   c10::ArrayRef<at::Tensor> outputs);
std::optional<DirectTransfers> direct_scatter_transfers(int rank, int size, uint32_t sequence,
                                                    int root, c10::ArrayRef<at::Tensor> inputs,
                                                    const at::Tensor& output);
std::optional<DirectTransfers> direct_broadcast_transfers(int rank, int size, uint32_t sequence,
                                                        int root, const at::Tensor& tensor);

}  // namespace orbel::ucx

#pragma once

#include <cstdint>

#include <ATen/core/Tensor.h>

#include <orbel/process_group_ucx.hpp>

namespace orbel {

// What this library puts on the wire, and the one step every exchange
// takes: hand one tensor to the process group as a one-tensor list and wait
// for it without a time limit. The process group works in place, so the
// result is read through the caller's own tensor.

// A size or a failure flag: int64, shape [1], on the CPU.
at::Tensor make_count_tensor(int64_t value);

// The same shape, zeroed, for a receive to fill.
at::Tensor make_receive_count_tensor();

// A fresh, uninitialised uint8 tensor of `size` elements.
at::Tensor make_byte_tensor(unsigned long size);

// A byte tensor over the caller's own memory, for the exchanges that hand
// it to the process group directly (the call waits until the transfer is
// over, so the memory outlives the tensor's use).
at::Tensor wrap_bytes(const void* data, unsigned long size);

void send_tensor(ProcessGroupUCX& pg, const at::Tensor& tensor, int dst, int tag);
void recv_tensor(ProcessGroupUCX& pg, const at::Tensor& tensor, int src, int tag);
// Leaves the sum over all ranks in `tensor`.
void allreduce_sum(ProcessGroupUCX& pg, const at::Tensor& tensor);

// A size message: one count tensor under `tag`.
void send_count(ProcessGroupUCX& pg, int64_t value, int dst, int tag);
int64_t recv_count(ProcessGroupUCX& pg, int src, int tag);

// Connects to every rank of the group at once (a root about to talk to all).
void connect_everyone(ProcessGroupUCX& pg, int world_size);

}  // namespace orbel

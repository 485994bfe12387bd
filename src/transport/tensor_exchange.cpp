/*
 * Wraps counts and raw bytes in CPU tensors and moves them through the process group, blocking
 * until each transfer is over. The count helpers are built on the tensor ones, so a size message
 * is an ordinary exchange of a one-element tensor.
 */
#include "transport/tensor_exchange.hpp"

#include <numeric>
#include <vector>

#include <torch/csrc/distributed/c10d/Types.hpp>
#include <torch/csrc/distributed/c10d/Work.hpp>
#include <torch/torch.h>

namespace orbel {

at::Tensor make_count_tensor(int64_t value) {
  // The braced list of one element is what gives shape [1] rather than a
  // zero-dimensional tensor.
  return torch::tensor({value}, torch::kLong);
}

at::Tensor make_receive_count_tensor() { return torch::zeros({1}, torch::kLong); }

at::Tensor make_byte_tensor(unsigned long size) {
  return torch::empty({static_cast<int64_t>(size)}, torch::kByte);
}

at::Tensor wrap_bytes(const void* data, unsigned long size) {
  if (size == 0) return make_byte_tensor(0);  // no pointer to wrap
  // from_blob neither copies nor owns the memory. It takes a mutable pointer, hence the cast; when
  // the tensor is used for a receive, the memory behind `data` must really be writable.
  return torch::from_blob(const_cast<void*>(data), {static_cast<int64_t>(size)}, torch::kByte);
}

// The list holds a second handle to the caller's tensor, not a copy.

void send_tensor(ProcessGroupUCX& pg, const at::Tensor& tensor, int dst, int tag) {
  std::vector<at::Tensor> list{tensor};
  pg.send(list, dst, tag)->wait(::kNoTimeout);
}

void recv_tensor(ProcessGroupUCX& pg, const at::Tensor& tensor, int src, int tag) {
  std::vector<at::Tensor> list{tensor};
  pg.recv(list, src, tag)->wait(::kNoTimeout);
}

void allreduce_sum(ProcessGroupUCX& pg, const at::Tensor& tensor) {
  std::vector<at::Tensor> list{tensor};
  c10d::AllreduceOptions options;  // SUM
  pg.allreduce(list, options)->wait(::kNoTimeout);
}

void send_count(ProcessGroupUCX& pg, int64_t value, int dst, int tag) {
  send_tensor(pg, make_count_tensor(value), dst, tag);
}

int64_t recv_count(ProcessGroupUCX& pg, int src, int tag) {
  at::Tensor count = make_receive_count_tensor();
  recv_tensor(pg, count, src, tag);
  // Read only after recv_tensor has waited; any earlier it could still be the initial zero.
  return count.item<int64_t>();
}

void connect_everyone(ProcessGroupUCX& pg, int world_size) {
  std::vector<int> everyone(static_cast<size_t>(world_size));
  // A world_size of 4 gives 0, 1, 2, 3, the calling rank included.
  std::iota(everyone.begin(), everyone.end(), 0);
  pg.connect(everyone);
}

}  // namespace orbel

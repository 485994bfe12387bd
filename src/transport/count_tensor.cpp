#include "transport/count_tensor.hpp"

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

}  // namespace orbel

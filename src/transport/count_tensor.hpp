#pragma once

#include <cstdint>

#include <ATen/core/Tensor.h>

namespace orbel {

// A size or a failure flag on the wire: int64, shape [1], on the CPU.
at::Tensor make_count_tensor(int64_t value);

// The same shape, zeroed, for a receive to fill.
at::Tensor make_receive_count_tensor();

// A fresh, uninitialised uint8 tensor of `size` elements.
at::Tensor make_byte_tensor(unsigned long size);

}  // namespace orbel

#pragma once

#include <cstdint>
#include <vector>

#include <ATen/core/Tensor.h>
#include <c10/util/SmallVector.h>

namespace orbel::ucx {

// Checks of a call's tensors, made before anything is sent. Each throws
// std::invalid_argument naming the operation and the argument.

// Whether `t` is a dense tensor in CPU memory (any layout of strides).
inline bool dense_cpu(const at::Tensor& t) {
  return t.defined() && t.device().is_cpu() && t.layout() == at::kStrided;
}
// Throws naming what `t` fails of check_dense_cpu or check_matches.
[[noreturn]] void refuse_tensor(const char* op, const char* arg, const at::Tensor& t,
                                const at::Tensor* like, int64_t numel);

// Each test is inline, and the error made out of line: a small
// collective's call checks every tensor it is given.

// A dense tensor in CPU memory.
inline void check_dense_cpu(const char* op, const char* arg, const at::Tensor& t) {
  if (C10_UNLIKELY(!dense_cpu(t))) refuse_tensor(op, arg, t, nullptr, -1);
}
// The one tensor of a list, as c10d passes it; checked as above.
at::Tensor& single_tensor(const char* op, const char* arg, std::vector<at::Tensor>& list);
// A list of one tensor per rank (or per `expected` entries).
void check_list_size(const char* op, const char* arg, size_t size, size_t expected);
// `t`, a dense CPU tensor, holds the same element type as `like` and, if
// `numel` >= 0, that many elements.
inline void check_matches(const char* op, const char* arg, const at::Tensor& t,
                          const at::Tensor& like, int64_t numel) {
  if (C10_UNLIKELY(!dense_cpu(t) || t.scalar_type() != like.scalar_type() ||
                   (numel >= 0 && t.numel() != numel))) {
    refuse_tensor(op, arg, t, &like, numel);
  }
}
// A root rank inside the group.
int checked_root(const char* op, int64_t root, int size);
// Splits of dim 0 for alltoall_base: the given sizes, or equal parts when
// there are none; checked against the tensor's length.
// Inline for the group sizes of one host.
using Splits = c10::SmallVector<int64_t, 8>;
Splits checked_splits(const char* arg, const std::vector<int64_t>& splits, const at::Tensor& t,
                      int size);

}  // namespace orbel::ucx

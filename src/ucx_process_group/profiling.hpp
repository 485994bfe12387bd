#pragma once

#include <optional>
#include <vector>

#include <ATen/core/Tensor.h>
#include <c10/util/ArrayRef.h>
#include <torch/csrc/distributed/c10d/Work.hpp>

namespace orbel::ucx {

// The name under which torch's profiler shows a call ("orbel:all_reduce"),
// or null while no profiler listens: c10d::Work then records nothing, and a
// call pays no more than this look.
const char* profiling_title(c10d::OpType type);

// The inputs c10d::Work records with the title (their shapes show in the
// trace); nothing without a title.
inline std::optional<std::vector<at::Tensor>> profiled_inputs(const char* title,
                                                              c10::ArrayRef<at::Tensor> inputs) {
  if (title == nullptr) return std::nullopt;
  return std::vector<at::Tensor>(inputs.begin(), inputs.end());
}

}  // namespace orbel::ucx

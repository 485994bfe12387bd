#pragma once

#include <cstddef>
#include <optional>

#include <ATen/core/Tensor.h>

#include "contiguous_outputs.hpp"
#include "immediate_transfer.hpp"

namespace orbel::ucx {

// Where a small tensor's bytes lie and how many they are, read once: the
// fast paths of small collectives need both of every tensor, and each
// look through at::Tensor repeats checks that the call has made already.
struct SmallTensor {
  void* data = nullptr;
  size_t bytes = 0;
};

// `t`'s bytes, when they are its values in order (plain_bytes) and at most
// kImmediateLimit of them; `t` is a dense CPU tensor, as checked.
C10_ALWAYS_INLINE std::optional<SmallTensor> small_tensor(const at::Tensor& t) {
  if (!plain_bytes(t)) return std::nullopt;
  const c10::TensorImpl& impl = *t.unsafeGetTensorImpl();
  const size_t bytes = static_cast<size_t>(impl.numel()) * impl.itemsize();
  if (bytes > kImmediateLimit) return std::nullopt;
  return SmallTensor{t.data_ptr(), bytes};
}

// A gather's or scatter's root copies its own part between `mine`, its
// entry in the list of parts, and `single`, its input to a gather
// (`kind` recv) or its output of a scatter.
inline OwnPart root_own_part(Transfer::Kind kind, SmallTensor mine, SmallTensor single) {
  return kind == Transfer::Kind::recv ? OwnPart{mine.data, single.data, mine.bytes}
                                      : OwnPart{single.data, mine.data, single.bytes};
}

}  // namespace orbel::ucx

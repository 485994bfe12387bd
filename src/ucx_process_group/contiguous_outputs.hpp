#pragma once

#include <utility>
#include <vector>

#include <ATen/core/Tensor.h>
#include <ATen/ops/empty.h>

#include "collective.hpp"
#include "operation.hpp"

namespace orbel::ucx {

inline ByteSpan span_of(const at::Tensor& t) { return {t.data_ptr(), t.nbytes()}; }

// The memory an input is sent from: the tensor itself when it is
// contiguous, else a contiguous copy made now.
inline at::Tensor contiguous_input(const at::Tensor& t) {
  return t.resolve_conj().resolve_neg().contiguous();
}

// Contiguous stand-ins for a call's outputs: an output that is contiguous
// is received into as it is; one that is not gets a contiguous twin, which
// is copied into it once the transfers have completed.
class ContiguousOutputs {
 public:
  at::Tensor take(const at::Tensor& out) {
    if (out.is_contiguous()) return out;
    at::Tensor twin = at::empty(out.sizes(), out.options().memory_format(at::MemoryFormat::Contiguous));
    twins_.emplace_back(out, twin);
    return twin;
  }
  // Adds the copies as the operation's last step, if any is needed.
  void copy_back_after(Operation& op) {
    if (twins_.empty()) return;
    op.finally([twins = std::move(twins_)]() mutable {
      for (auto& [out, twin] : twins) out.copy_(twin);
    });
  }

 private:
  std::vector<std::pair<at::Tensor, at::Tensor>> twins_;
};

// Copies a rank's own part of a result, unless it is that very memory.
inline void copy_own_part(const at::Tensor& out, const at::Tensor& in) {
  if (out.data_ptr() == in.data_ptr() && out.strides() == in.strides()) return;
  out.copy_(in.reshape(out.sizes()));
}

}  // namespace orbel::ucx

#pragma once

#include <cstring>
#include <utility>
#include <vector>

#include <ATen/core/Tensor.h>
#include <ATen/ops/empty.h>

#include "collective.hpp"
#include "operation.hpp"

namespace orbel::ucx {

inline ByteSpan span_of(const at::Tensor& t) { return {t.data_ptr(), t.nbytes()}; }

// Whether a tensor's bytes, in order, are its values: then it is sent from
// and received into as it is.
C10_ALWAYS_INLINE bool plain_bytes(const at::Tensor& t) {
  return t.is_contiguous() && !t.is_conj() && !t.is_neg();
}

// The memory an input is sent from: the tensor itself when it is
// contiguous, else a contiguous copy made now. (The test first: on small
// messages the three calls below cost more than the transfer.)
inline at::Tensor contiguous_input(const at::Tensor& t) {
  if (plain_bytes(t)) return t;
  return t.resolve_conj().resolve_neg().contiguous();
}

// The bytes of one row (along dim 0) of a contiguous tensor; 0 for one
// without rows.
inline size_t bytes_per_row(const at::Tensor& t) {
  return t.dim() == 0 || t.size(0) == 0 ? size_t{0} : t.nbytes() / t.size(0);
}

// Copies bytes, unless they already are where they go.
inline void copy_bytes(void* to, const void* from, size_t bytes) {
  if (to != from && bytes > 0) std::memmove(to, from, bytes);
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
  if (plain_bytes(out) && plain_bytes(in) && out.scalar_type() == in.scalar_type() &&
      out.numel() == in.numel()) {
    copy_bytes(out.data_ptr(), in.data_ptr(), in.nbytes());
    return;
  }
  if (out.data_ptr() == in.data_ptr() && out.strides() == in.strides()) return;
  out.copy_(in.reshape(out.sizes()));
}

}  // namespace orbel::ucx

/*
 * Rewrites averaging and premultiplied reductions as plain sums, leaving the extra arithmetic to
 * in-place tensor steps around the transfer. Construction settles the wire op and any factor;
 * scaling must precede the exchange, and division must follow it.
 */
#include "reduce_form.hpp"

#include <stdexcept>
#include <string>

#include "ucx_status.hpp"

namespace orbel::ucx {
namespace {

using Op = c10d::ReduceOp::RedOpType;

void require_floating(const char* what, const char* op, c10::ScalarType type) {
  if (c10::isFloatingType(type)) return;
  throw std::invalid_argument(std::string(kErrorPrefix) + what + ": reduce op " + op +
                              " needs a floating-point tensor, got " + c10::toString(type));
}

}  // namespace

void ReduceForm::take_apart(const c10d::ReduceOp& op, c10::ScalarType type, const char* what) {
  if (op.op_ == Op::AVG) {
    require_floating(what, "AVG", type);
    wire_ = Op::SUM;
    average_ = true;
  } else if (op.op_ == Op::PREMUL_SUM) {
    require_floating(what, "PREMUL_SUM", type);
    // The cast also yields null when no supplement is attached, so both cases end in the throw
    // below.
    const auto* supplement = dynamic_cast<const c10d::PreMulSumSupplement*>(op.supplement_.get());
    if (supplement == nullptr) {
      throw std::invalid_argument(std::string(kErrorPrefix) + what +
                                  ": reduce op PREMUL_SUM came without its factor");
    }
    if (supplement->tensor_factor.defined()) {
      if (supplement->tensor_factor.numel() != 1 || !supplement->tensor_factor.device().is_cpu()) {
        throw std::invalid_argument(std::string(kErrorPrefix) + what +
                                    ": the factor of PREMUL_SUM must be one number on the CPU");
      }
      // Dropping the dimensions lets a factor shaped {1, 1} scale a one-dimensional tensor in
      // place without a broadcast error.
      tensor_factor_ = supplement->tensor_factor.reshape({});
    } else {
      factor_ = supplement->double_factor;
    }
    wire_ = Op::SUM;
    premultiply_ = true;
  }
  // Checks SUM, the rewritten op, rather than the caller's.
  check_reducible(wire_, type, what);
}

void ReduceForm::scale(const at::Tensor& tensor) const {
  if (tensor_factor_.defined()) {
    tensor.mul_(tensor_factor_);
  } else {
    tensor.mul_(factor_);
  }
}

void ReduceForm::divide(const at::Tensor& result) const {
  // With four ranks, a sum of 12 becomes 3; an undefined tensor is skipped.
  if (result.defined()) result.div_(group_size_);
}

void ReduceForm::finish_after(Operation& op, const at::Tensor& result) const {
  if (!average_) return;
  // Captures the tensor handle and size by value, so the deferred step doesn't need this object
  // alive.
  op.finally([result, size = group_size_]() mutable { result.div_(size); });
}

}  // namespace orbel::ucx

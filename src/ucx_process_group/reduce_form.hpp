#pragma once

#include <memory>

#include <ATen/core/Tensor.h>
#include <torch/csrc/distributed/c10d/Types.hpp>

#include "operation.hpp"
#include "reduce_kernels.hpp"

namespace orbel::ucx {

// A caller's reduce op as the ranks carry it. The wire knows the ops that
// combine two operands (SUM, MIN, ...); AVG is a SUM whose result is then
// divided by the group's size, as Gloo divides it, and PREMUL_SUM a SUM of
// inputs that each rank first multiplies by the factor.
class ReduceForm {
 public:
  // Throws std::invalid_argument, naming `what` (the call), unless the op
  // can combine this element type: AVG and PREMUL_SUM need floating point,
  // as the division and the factor do.
  // The ops the wire carries as they are take the short way: this runs on
  // every reduction.
  ReduceForm(const c10d::ReduceOp& op, c10::ScalarType type, int group_size, const char* what)
      : wire_(op.op_), group_size_(group_size) {
    if (op.op_ == c10d::ReduceOp::AVG || op.op_ == c10d::ReduceOp::PREMUL_SUM) {
      take_apart(op, type, what);
    } else {
      check_reducible(wire_, type, what);
    }
  }

  c10d::ReduceOp::RedOpType wire() const { return wire_; }
  bool premultiplies() const { return premultiply_; }
  bool averages() const { return average_; }

  // Multiplies `tensor`, which is the caller's output too, by the factor,
  // if the op has one.
  void premultiply(const at::Tensor& tensor) const {
    if (premultiply_) scale(tensor);
  }
  // `input` multiplied by the factor, in a new tensor; the input itself
  // when the op has no factor.
  at::Tensor premultiplied(const at::Tensor& input) const {
    if (!premultiply_) return input;
    at::Tensor copy = input.clone(at::MemoryFormat::Contiguous);
    scale(copy);
    return copy;
  }
  // Divides the finished result by the group's size, when the op averages.
  void finish(const at::Tensor& result) const {
    if (average_) divide(result);
  }
  // The same as the operation's last step.
  void finish_after(Operation& op, const at::Tensor& result) const;

 private:
  void take_apart(const c10d::ReduceOp& op, c10::ScalarType type, const char* what);
  void scale(const at::Tensor& tensor) const;
  void divide(const at::Tensor& result) const;

  c10d::ReduceOp::RedOpType wire_;
  bool average_ = false;
  bool premultiply_ = false;
  double factor_ = 1.0;
  at::Tensor tensor_factor_;  // a 0-dim view of the caller's factor, if it gave a tensor
  int group_size_;
};

}  // namespace orbel::ucx

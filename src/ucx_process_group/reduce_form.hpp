#pragma once

#include <memory>

#include <ATen/core/Tensor.h>
#include <torch/csrc/distributed/c10d/Types.hpp>

#include "operation.hpp"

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
  ReduceForm(const c10d::ReduceOp& op, c10::ScalarType type, int group_size, const char* what);

  c10d::ReduceOp::RedOpType wire() const { return wire_; }
  bool premultiplies() const { return premultiply_; }
  bool averages() const { return average_; }

  // `input` multiplied by the factor: in place when `in_place` (the input
  // is the caller's output too), else a new tensor. The input itself when
  // the op has no factor.
  at::Tensor premultiplied(const at::Tensor& input, bool in_place) const;
  // Divides the finished result by the group's size, when the op averages.
  void finish(const at::Tensor& result) const;
  // The same as the operation's last step.
  void finish_after(Operation& op, const at::Tensor& result) const;

 private:
  c10d::ReduceOp::RedOpType wire_;
  bool average_ = false;
  bool premultiply_ = false;
  double factor_ = 1.0;
  at::Tensor tensor_factor_;  // a 0-dim view of the caller's factor, if it gave a tensor
  int group_size_;
};

}  // namespace orbel::ucx

#include "reduce_kernels.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include <ATen/Dispatch.h>

#include "ucx_status.hpp"

namespace orbel::ucx {
namespace {

using Op = c10d::ReduceOp::RedOpType;

bool supported_op(Op op) {
  return op == Op::SUM || op == Op::PRODUCT || op == Op::MIN || op == Op::MAX;
}

bool supported_type(c10::ScalarType t) {
  switch (t) {
    case c10::kByte: case c10::kChar: case c10::kShort: case c10::kInt: case c10::kLong:
    case c10::kFloat: case c10::kDouble: case c10::kHalf: case c10::kBFloat16:
      return true;
    default:
      return false;
  }
}

template <typename T>
T combine(Op op, T a, T b) {
  switch (op) {
    case Op::SUM: return static_cast<T>(a + b);
    case Op::PRODUCT: return static_cast<T>(a * b);
    case Op::MIN: return std::min(a, b);
    default: return std::max(a, b);
  }
}

template <typename T>
void reduce_typed(Op op, T* acc, const T* other, size_t n, bool other_first) {
  if (other_first) {
    for (size_t i = 0; i < n; ++i) acc[i] = combine(op, other[i], acc[i]);
  } else {
    for (size_t i = 0; i < n; ++i) acc[i] = combine(op, acc[i], other[i]);
  }
}

}  // namespace

void check_reducible(Op op, c10::ScalarType type) {
  if (!supported_op(op)) {
    throw std::invalid_argument(std::string(kErrorPrefix) + "allreduce: reduce op " +
                                std::to_string(static_cast<int>(op)) +
                                " is not supported (SUM, PRODUCT, MIN and MAX are)");
  }
  if (!supported_type(type)) {
    throw std::invalid_argument(std::string(kErrorPrefix) + "allreduce: element type " +
                                c10::toString(type) + " is not supported");
  }
}

void reduce_into(Op op, c10::ScalarType type, void* acc, const void* other, size_t count,
                 bool other_first) {
  AT_DISPATCH_ALL_TYPES_AND2(c10::kHalf, c10::kBFloat16, type, "orbel_allreduce", [&] {
    reduce_typed(op, static_cast<scalar_t*>(acc), static_cast<const scalar_t*>(other), count,
                 other_first);
  });
}

}  // namespace orbel::ucx

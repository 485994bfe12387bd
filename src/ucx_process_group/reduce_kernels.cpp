/*
 * Folds one buffer into another, element by element, for the reduction collectives.
 * check_reducible comes first and throws for an op or element type the loops can't combine.
 * reduce_into then turns the runtime type into a C++ type, reduce_typed picks the function for the
 * op, and apply runs it over the buffers. The folding path doesn't check the op again, so a caller
 * must have passed the check before it calls reduce_into.
 */
#include "reduce_kernels.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <type_traits>

#include <ATen/Dispatch.h>

#include "ucx_status.hpp"

namespace orbel::ucx {
namespace {

using Op = c10d::ReduceOp::RedOpType;

bool bitwise(Op op) { return op == Op::BAND || op == Op::BOR || op == Op::BXOR; }

bool supported_op(Op op) {
  return op == Op::SUM || op == Op::PRODUCT || op == Op::MIN || op == Op::MAX || bitwise(op);
}

// Also names ops that supported_op refuses, such as AVG, because the name goes into the error
// message.
const char* op_name(Op op) {
  switch (op) {
    case Op::SUM: return "SUM";
    case Op::AVG: return "AVG";
    case Op::PRODUCT: return "PRODUCT";
    case Op::MIN: return "MIN";
    case Op::MAX: return "MAX";
    case Op::BAND: return "BAND";
    case Op::BOR: return "BOR";
    case Op::BXOR: return "BXOR";
    case Op::PREMUL_SUM: return "PREMUL_SUM";
    default: return "UNUSED";
  }
}

// Bool counts as integral, which lets the bitwise ops accept it.
bool integral(c10::ScalarType t) {
  switch (t) {
    case c10::kBool: case c10::kByte: case c10::kChar: case c10::kShort: case c10::kInt:
    case c10::kLong:
      return true;
    default:
      return false;
  }
}

bool supported_type(c10::ScalarType t) {
  switch (t) {
    case c10::kFloat: case c10::kDouble: case c10::kHalf: case c10::kBFloat16:
      return true;
    default:
      return integral(t);
  }
}

// One loop per operation, so that the compiler vectorises each; a switch
// inside the loop would be taken for every element.
template <typename T, typename F>
void apply(T* __restrict acc, const T* __restrict other, size_t n, bool other_first, F f) {
  // The result lands in acc either way; only the operand order changes. It matters for NaN:
  // std::min(NaN, 1) gives NaN, but std::min(1, NaN) gives 1. The buffers must not overlap, as
  // __restrict promises.
  if (other_first) {
    for (size_t i = 0; i < n; ++i) acc[i] = f(other[i], acc[i]);
  } else {
    for (size_t i = 0; i < n; ++i) acc[i] = f(acc[i], other[i]);
  }
}

template <typename T>
void reduce_typed(Op op, T* acc, const T* other, size_t n, bool other_first) {
  const auto go = [&](auto f) { apply(acc, other, n, other_first, f); };
  // On bools the ops collapse into or, and, and not-equal: a SUM of true and true stays true.
  if constexpr (std::is_same_v<T, bool>) {
    switch (op) {
      case Op::SUM: case Op::BOR: case Op::MAX: return go([](T a, T b) -> T { return a || b; });
      case Op::PRODUCT: case Op::BAND: case Op::MIN:
        return go([](T a, T b) -> T { return a && b; });
      default: return go([](T a, T b) -> T { return a != b; });
    }
  } else {
    switch (op) {
      // Narrow types are added as int and cut back to T, so uint8 200 + 100 gives 44.
      case Op::SUM: return go([](T a, T b) { return static_cast<T>(a + b); });
      case Op::PRODUCT: return go([](T a, T b) { return static_cast<T>(a * b); });
      case Op::MIN: return go([](T a, T b) { return std::min(a, b); });
      case Op::MAX: return go([](T a, T b) { return std::max(a, b); });
      default: break;
    }
    // The bitwise operators don't compile for floating types, so this branch must be dropped at
    // compile time. BXOR takes the default.
    if constexpr (std::is_integral_v<T>) {
      switch (op) {
        case Op::BAND: return go([](T a, T b) { return static_cast<T>(a & b); });
        case Op::BOR: return go([](T a, T b) { return static_cast<T>(a | b); });
        default: return go([](T a, T b) { return static_cast<T>(a ^ b); });
      }
    }
  }
}

}  // namespace

void check_reducible(Op op, c10::ScalarType type, const char* what) {
  // Made only for an error: this runs on every reduction.
  const auto lead = [what] { return std::string(kErrorPrefix) + what + ": "; };
  if (!supported_op(op)) {
    throw std::invalid_argument(lead() + "reduce op " + op_name(op) +
                                " is not supported (SUM, PRODUCT, MIN, MAX, BAND, BOR and BXOR are)");
  }
  if (!supported_type(type)) {
    throw std::invalid_argument(lead() + "element type " + c10::toString(type) +
                                " is not supported for reductions");
  }
  // BAND on a float tensor passes both checks above and is stopped here.
  if (bitwise(op) && !integral(type)) {
    throw std::invalid_argument(lead() + "reduce op " + op_name(op) +
                                " needs an integer or bool tensor, got " + c10::toString(type));
  }
}

void reduce_into(Op op, c10::ScalarType type, void* acc, const void* other, size_t count,
                 bool other_first) {
  // Half, BFloat16 and bool must be listed because the macro's base set lacks them. It defines
  // scalar_t inside the lambda; count is in elements, not bytes.
  AT_DISPATCH_ALL_TYPES_AND3(c10::kHalf, c10::kBFloat16, c10::kBool, type, "orbel_allreduce", [&] {
    reduce_typed(op, static_cast<scalar_t*>(acc), static_cast<const scalar_t*>(other), count,
                 other_first);
  });
}

}  // namespace orbel::ucx

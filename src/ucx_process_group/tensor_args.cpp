/*
 * Turns an unusable argument into a std::invalid_argument whose text gives the operation, the
 * argument and the reason. For tensors the inline checks in the header decide, and only a failed
 * one gets here, where the tests run again to pick the message. The list, root and split checks
 * both decide and report here.
 */
#include "tensor_args.hpp"

#include <numeric>
#include <stdexcept>
#include <string>

#include "ucx_status.hpp"

namespace orbel::ucx {
namespace {

[[noreturn]] void refuse(const char* op, const char* arg, const std::string& why) {
  throw std::invalid_argument(std::string(kErrorPrefix) + op + ": " + arg + " " + why);
}

}  // namespace

// Call only with a tensor that has failed a check: the last refusal has no test of its own and
// would report a good tensor as having the wrong number of elements. The undefined case goes
// first, since such a tensor has no device to ask about.
void refuse_tensor(const char* op, const char* arg, const at::Tensor& t, const at::Tensor* like,
                   int64_t numel) {
  if (!t.defined()) refuse(op, arg, "is an undefined tensor");
  if (!t.device().is_cpu()) refuse(op, arg, "is on " + t.device().str() + ", not the CPU");
  if (t.layout() != at::kStrided) refuse(op, arg, "is not a dense tensor");
  if (like != nullptr && t.scalar_type() != like->scalar_type()) {
    refuse(op, arg,
           std::string("has element type ") + c10::toString(t.scalar_type()) + ", expected " +
               c10::toString(like->scalar_type()));
  }
  refuse(op, arg,
         "has " + std::to_string(t.numel()) + " elements, expected " + std::to_string(numel));
}

at::Tensor& single_tensor(const char* op, const char* arg, std::vector<at::Tensor>& list) {
  if (list.size() != 1) {
    refuse(op, arg, "must hold exactly one tensor, got " + std::to_string(list.size()));
  }
  check_dense_cpu(op, arg, list[0]);
  return list[0];
}

void check_list_size(const char* op, const char* arg, size_t size, size_t expected) {
  if (size != expected) {
    refuse(op, arg,
           "must hold " + std::to_string(expected) + " tensors, got " + std::to_string(size));
  }
}

int checked_root(const char* op, int64_t root, int size) {
  // Compared as 64 bits, before narrowing: 4294967296 cast to int first would pass as rank 0.
  if (root < 0 || root >= size) {
    throw std::invalid_argument(std::string(kErrorPrefix) + op + ": root rank " +
                                std::to_string(root) + " is outside [0, " + std::to_string(size) +
                                ")");
  }
  return static_cast<int>(root);
}

Splits checked_splits(const char* arg, const std::vector<int64_t>& splits, const at::Tensor& t,
                      int size) {
  // A tensor without dimensions counts as one row, since size(0) would throw on it.
  const int64_t rows = t.dim() == 0 ? 1 : t.size(0);
  if (splits.empty()) {
    if (rows % size != 0) {
      refuse("alltoall_base", arg,
             "has " + std::to_string(rows) + " rows, which do not split evenly among " +
                 std::to_string(size) + " ranks");
    }
    // 6 rows at 3 ranks give {2, 2, 2}; 0 rows give zeros.
    return Splits(size, rows / size);
  }
  if (splits.size() != static_cast<size_t>(size)) {
    refuse("alltoall_base", arg,
           "split sizes name " + std::to_string(splits.size()) + " ranks, the group has " +
               std::to_string(size));
  }
  for (int64_t s : splits) {
    // The sum alone would not do: {5, -1} adds up to 4 rows, yet its first part runs past them.
    if (s < 0) refuse("alltoall_base", arg, "split sizes hold a negative size");
  }
  if (std::accumulate(splits.begin(), splits.end(), int64_t{0}) != rows) {
    refuse("alltoall_base", arg,
           "split sizes add up to " +
               std::to_string(std::accumulate(splits.begin(), splits.end(), int64_t{0})) +
               " rows, the tensor has " + std::to_string(rows));
  }
  return Splits(splits.begin(), splits.end());
}

}  // namespace orbel::ucx

#include "sparse_allreduce.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <sstream>
#include <stdexcept>
#include <string>

#include <ATen/core/LegacyTypeDispatch.h>
#include <ATen/ops/_sparse_coo_tensor_unsafe.h>
#include <ATen/ops/cat.h>
#include <ATen/ops/empty.h>
#include <ATen/ops/zeros.h>
#include <c10/util/Exception.h>

#include "completed_work.hpp"
#include "profiling.hpp"
#include "ucx_status.hpp"

namespace orbel::ucx {
namespace {

using Op = c10d::ReduceOp::RedOpType;

// What each rank tells the others about its tensor, one row of int64 each.
enum Field : int64_t { kElementType, kSparseDims, kDenseDims, kEntries, kDims, kSizes };
// Every row has room for this many sizes, so that all rows are alike long.
constexpr int64_t kMaxDims = 16;
constexpr int64_t kRowLength = kSizes + kMaxDims;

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

[[noreturn]] void refuse(const std::string& why) {
  throw std::invalid_argument(std::string(kErrorPrefix) + "allreduce: " + why);
}

std::string sizes_text(c10::ArrayRef<int64_t> sizes) {
  std::ostringstream out;
  out << sizes;
  return out.str();
}

// How rank `r`'s row differs from rank 0's `first`, in words; empty if
// the two tensors can be summed.
std::string difference(const int64_t* row, const int64_t* first, int r) {
  const std::string who = "rank " + std::to_string(r);
  const c10::ArrayRef<int64_t> sizes(row + kSizes, row[kDims]);
  const c10::ArrayRef<int64_t> first_sizes(first + kSizes, first[kDims]);
  if (sizes != first_sizes) {
    return who + " passed a sparse tensor of size " + sizes_text(sizes) + ", rank 0 one of size " +
           sizes_text(first_sizes);
  }
  if (row[kSparseDims] != first[kSparseDims]) {
    return who + " passed a sparse tensor with " + std::to_string(row[kSparseDims]) +
           " sparse dimensions, rank 0 one with " + std::to_string(first[kSparseDims]) +
           " (both of size " + sizes_text(sizes) + ")";
  }
  if (row[kElementType] != first[kElementType]) {
    return who + " passed a sparse tensor of " +
           c10::toString(static_cast<c10::ScalarType>(row[kElementType])) + ", rank 0 one of " +
           c10::toString(static_cast<c10::ScalarType>(first[kElementType]));
  }
  return {};
}

// The inner collectives wait for what is left of the call's time limit;
// no limit (0) and the group's default (negative) pass through as they are.
class CallDeadline {
 public:
  explicit CallDeadline(std::chrono::milliseconds limit)
      : limit_(limit), start_(std::chrono::steady_clock::now()) {}
  std::chrono::milliseconds left() const {
    if (limit_.count() <= 0) return limit_;
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start_);
    return std::max(limit_ - spent, std::chrono::milliseconds(1));
  }

 private:
  std::chrono::milliseconds limit_;
  std::chrono::steady_clock::time_point start_;
};

// The handle of a sparse allreduce that failed inside its call.
class FailedWork final : public c10d::Work {
 public:
  FailedWork(int rank, std::exception_ptr error)
      : c10d::Work(rank, c10d::OpType::_ALLREDUCE_SPARSE), error_(error) {
    finish(error);
  }
  std::vector<at::Tensor> result() override { return {}; }
  c10::intrusive_ptr<c10::ivalue::Future> getFuture() override {
    auto future = c10::make_intrusive<c10::ivalue::Future>(
        c10::ListType::create(c10::TensorType::get()));
    future->setError(error_);
    return future;
  }

 private:
  std::exception_ptr error_;
};

std::string message_of(const std::exception& e) {
  const auto* torch_error = dynamic_cast<const c10::Error*>(&e);
  std::string text = torch_error ? torch_error->what_without_backtrace() : e.what();
  // The inner collective's message starts as ours does.
  if (text.rfind(kErrorPrefix, 0) == 0) text.erase(0, std::char_traits<char>::length(kErrorPrefix));
  return text;
}

// Rows of [size, kRowLength]: this rank's tensor described, gathered.
at::Tensor gather_rows(c10d::Backend& group, const at::Tensor& own, const CallDeadline& limit) {
  at::Tensor row = at::zeros({kRowLength}, at::kLong);
  int64_t* r = row.data_ptr<int64_t>();
  r[kElementType] = static_cast<int64_t>(own.scalar_type());
  r[kSparseDims] = own.sparse_dim();
  r[kDenseDims] = own.dense_dim();
  r[kEntries] = own._nnz();
  r[kDims] = own.dim();
  std::copy(own.sizes().begin(), own.sizes().end(), r + kSizes);
  at::Tensor rows = at::empty({group.getSize(), kRowLength}, at::kLong);
  group._allgather_base(rows, row)->wait(limit.left());
  return rows;
}

// `t` (indices [sparse dims, n] or values [n, dense sizes...]) with its
// entries' dimension `dim` padded to `entries`.
at::Tensor padded(const at::Tensor& t, int64_t dim, int64_t entries) {
  if (t.size(dim) == entries) return t.contiguous();
  std::vector<int64_t> shape = t.sizes().vec();
  shape[dim] = entries;
  at::Tensor out = at::empty(shape, t.options());
  out.narrow(dim, 0, t.size(dim)).copy_(t);
  // Zeros rather than stale memory on the wire.
  out.narrow(dim, t.size(dim), entries - t.size(dim)).zero_();
  return out;
}

// The sum of every rank's entries, coalesced.
at::Tensor summed(c10d::Backend& group, const at::Tensor& own, const at::Tensor& rows,
                  int64_t most, const CallDeadline& limit) {
  const int size = group.getSize();
  const int64_t sparse_dims = own.sparse_dim();
  const at::Tensor values = own._values();
  std::vector<at::Tensor> inputs{padded(own._indices(), 1, most), padded(values, 0, most)};
  std::vector<at::Tensor> outputs{at::empty({size * inputs[0].numel()}, at::kLong),
                                  at::empty({size * inputs[1].numel()}, values.options())};
  group.allgather_into_tensor_coalesced(outputs, inputs)->wait(limit.left());

  const at::Tensor all_indices = outputs[0].view({size, sparse_dims, most});
  std::vector<int64_t> value_shape = values.sizes().vec();
  value_shape[0] = most;
  value_shape.insert(value_shape.begin(), size);
  const at::Tensor all_values = outputs[1].view(value_shape);
  std::vector<at::Tensor> indices, parts;
  for (int r = 0; r < size; ++r) {
    const int64_t entries = rows.data_ptr<int64_t>()[r * kRowLength + kEntries];
    if (entries == 0) continue;
    indices.push_back(all_indices[r].narrow(1, 0, entries));
    parts.push_back(all_values[r].narrow(0, 0, entries));
  }
  // Rank by rank, as Gloo adds them up: its sum of uncoalesced tensors
  // concatenates them, and coalescing then adds equal indices in the same
  // order, so that both give the same bits.
  return at::_sparse_coo_tensor_unsafe(at::cat(indices, 1), at::cat(parts, 0), own.sizes(),
                                       own.options())
      .coalesce();
}

}  // namespace

c10::intrusive_ptr<c10d::Work> sparse_allreduce(c10d::Backend& group, at::Tensor& tensor,
                                                const c10d::AllreduceOptions& opts) {
  const auto op = opts.reduceOp.op_;
  if (op != Op::SUM) {
    refuse(std::string("sparse tensors are reduced with SUM only, got ") + op_name(op));
  }
  if (!tensor.device().is_cpu()) {
    refuse("tensors is on " + tensor.device().str() + ", not the CPU");
  }
  if (tensor.dim() > kMaxDims) {
    refuse("a sparse tensor may have at most " + std::to_string(kMaxDims) + " dimensions, got " +
           std::to_string(tensor.dim()));
  }
  const int rank = group.getRank();
  // What the sum builds are plain tensors, not parts of an autograd graph.
  at::AutoDispatchBelowAutograd below_autograd;
  const CallDeadline limit(opts.timeout);
  const char* stage = " gathering the sizes";
  try {
    const at::Tensor own = tensor.coalesce();
    const at::Tensor rows = gather_rows(group, own, limit);
    const int64_t* first = rows.data_ptr<int64_t>();
    stage = "";
    int64_t most = 0;
    for (int r = 0; r < group.getSize(); ++r) {
      const int64_t* row = first + r * kRowLength;
      const std::string differs = difference(row, first, r);
      if (!differs.empty()) throw std::runtime_error(differs);
      most = std::max(most, row[kEntries]);
    }
    stage = " gathering the indices and values";
    // Every rank knows from the rows when there is nothing to gather.
    const at::Tensor output = most == 0 ? own : summed(group, own, rows, most, limit);
    if (!output.is_same(tensor)) tensor.copy_(output);
    return c10::make_intrusive<CompletedWork>(
        rank, c10d::OpType::_ALLREDUCE_SPARSE, tensor,
        profiling_title(c10d::OpType::_ALLREDUCE_SPARSE), tensor);
  } catch (const std::exception& e) {
    return c10::make_intrusive<FailedWork>(
        rank, std::make_exception_ptr(std::runtime_error(
                  std::string(kErrorPrefix) + "all_reduce of a sparse tensor failed on rank " +
                  std::to_string(rank) + stage + ": " + message_of(e))));
  }
}

}  // namespace orbel::ucx

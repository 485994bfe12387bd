#include "reduction_ops.hpp"

#include <cstring>
#include <optional>

#include "collective.hpp"
#include "contiguous_outputs.hpp"
#include "pairwise_exchange.hpp"
#include "reduce_kernels.hpp"
#include "tree_reduce.hpp"

namespace orbel::ucx {
namespace {

using Kind = OperationLabel::Kind;

}  // namespace

std::shared_ptr<Operation> make_reduce(int rank, int size, uint32_t sequence, int root,
                                       c10d::ReduceOp::RedOpType op, const at::Tensor& tensor) {
  auto c = std::make_shared<Collective>(Kind::reduce, rank, size, sequence);
  ContiguousOutputs staged;
  const at::Tensor in = contiguous_input(tensor);
  const at::Tensor out = rank == root ? staged.take(tensor) : at::Tensor();
  c->hold(in);
  if (out.defined()) c->hold(out);
  c->set_result({tensor});
  schedule_tree_reduce(*c, root, in.data_ptr(), out.defined() ? out.data_ptr() : nullptr,
                       in.nbytes(),
                       {op, in.scalar_type(), static_cast<size_t>(in.numel())});
  staged.copy_back_after(*c);
  return c;
}

namespace {

// parts[r]: the bytes of our input that go to rank r, each as long as the
// output.
std::shared_ptr<Operation> reduce_scatter_parts(int rank, int size, uint32_t sequence,
                                                c10d::ReduceOp::RedOpType op,
                                                const std::vector<const void*>& parts,
                                                const at::Tensor& output) {
  auto c = std::make_shared<Collective>(Kind::reduce_scatter, rank, size, sequence);
  ContiguousOutputs staged;
  const at::Tensor out = staged.take(output);
  c->hold(out);
  c->set_result({output});
  const size_t bytes = out.nbytes();
  std::vector<std::optional<ByteSpan>> to(size);
  std::vector<std::optional<ByteSpan>> from(size);
  std::vector<const void*> folded(size);
  for (int r = 0; r < size; ++r) {
    if (r == rank) {
      // Our own part may share memory with the output, which the fold
      // overwrites first.
      const auto* begin = static_cast<const unsigned char*>(parts[r]);
      const auto* out_begin = static_cast<const unsigned char*>(out.data_ptr());
      const bool overlaps = bytes > 0 && begin < out_begin + bytes && out_begin < begin + bytes;
      folded[r] = parts[r];
      if (overlaps) {
        void* copy = c->scratch(bytes);
        std::memcpy(copy, begin, bytes);
        folded[r] = copy;
      }
      continue;
    }
    to[r] = ByteSpan{const_cast<void*>(parts[r]), bytes};
    void* part = c->scratch(bytes);
    from[r] = ByteSpan{part, bytes};
    folded[r] = part;
  }
  c->round();
  schedule_pairwise_exchange(*c, to, from);
  const Reduction reduction{op, out.scalar_type(), static_cast<size_t>(out.numel())};
  void* acc = out.data_ptr();
  c->then([acc, bytes, folded = std::move(folded), reduction] {
    // Rank order, so that the result does not depend on which rank it is.
    if (bytes > 0) std::memmove(acc, folded[0], bytes);
    for (size_t r = 1; r < folded.size(); ++r) {
      reduce_into(reduction.op, reduction.type, acc, folded[r], reduction.count, false);
    }
  });
  staged.copy_back_after(*c);
  return c;
}

}  // namespace

std::shared_ptr<Operation> make_reduce_scatter(int rank, int size, uint32_t sequence,
                                               c10d::ReduceOp::RedOpType op,
                                               const std::vector<at::Tensor>& inputs,
                                               const at::Tensor& output) {
  std::vector<at::Tensor> held;
  std::vector<const void*> parts;
  for (const at::Tensor& input : inputs) {
    held.push_back(contiguous_input(input));
    parts.push_back(held.back().data_ptr());
  }
  auto c = reduce_scatter_parts(rank, size, sequence, op, parts, output);
  for (at::Tensor& t : held) c->hold(std::move(t));
  return c;
}

std::shared_ptr<Operation> make_reduce_scatter_flat(int rank, int size, uint32_t sequence,
                                                    c10d::ReduceOp::RedOpType op,
                                                    const at::Tensor& input,
                                                    const at::Tensor& output) {
  const at::Tensor in = contiguous_input(input);
  // Rank r's part is the r-th run of the output's length in the input.
  const auto* base = static_cast<const unsigned char*>(in.data_ptr());
  std::vector<const void*> parts;
  for (int r = 0; r < size; ++r) parts.push_back(base + r * output.nbytes());
  auto c = reduce_scatter_parts(rank, size, sequence, op, parts, output);
  c->hold(in);
  return c;
}

}  // namespace orbel::ucx

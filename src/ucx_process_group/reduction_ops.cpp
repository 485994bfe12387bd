#include "reduction_ops.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include "allreduce_op.hpp"
#include "collective.hpp"
#include "contiguous_outputs.hpp"
#include "pairwise_exchange.hpp"
#include "pieces.hpp"
#include "recycled_blocks.hpp"
#include "reduce_kernels.hpp"
#include "tree_reduce.hpp"

namespace orbel::ucx {
namespace {

using Kind = OperationLabel::Kind;

}  // namespace

std::shared_ptr<Operation> make_reduce(int rank, int size, uint32_t sequence, int root,
                                       c10d::ReduceOp::RedOpType op, const at::Tensor& tensor) {
  auto c = make_recycled<Collective>(Kind::reduce, rank, size, sequence);
  ContiguousOutputs staged;
  const at::Tensor in = contiguous_input(tensor);
  const at::Tensor out = rank == root ? staged.take(tensor) : at::Tensor();
  c->set_result({tensor});
  c->hold(in);
  if (out.defined()) c->hold(out);
  schedule_tree_reduce(*c, root, in.data_ptr(), out.defined() ? out.data_ptr() : nullptr,
                       in.nbytes(),
                       {op, in.scalar_type(), static_cast<size_t>(in.numel())});
  staged.copy_back_after(*c);
  return c;
}

namespace {

bool overlap(const void* a, const void* b, size_t bytes) {
  const auto* x = static_cast<const unsigned char*>(a);
  const auto* y = static_cast<const unsigned char*>(b);
  return bytes > 0 && x < y + bytes && y < x + bytes;
}

// A small reduce-scatter among a power of two ranks, four or more, runs as
// a recursive-doubling all-reduce of the whole input, each rank keeping
// its own part: log2(size) exchanges of the whole, where sending every
// peer its part takes size - 1 sends and receives. Above the limit the
// whole costs more to move than the sends saved.
bool reduce_scatter_by_allreduce_suits(int size, size_t part_bytes) {
  constexpr size_t kWholeLimit = 16 * 1024;
  return size >= 4 && (size & (size - 1)) == 0 &&
         part_bytes * static_cast<size_t>(size) <= kWholeLimit;
}

std::shared_ptr<Operation> reduce_scatter_by_allreduce(int rank, int size, uint32_t sequence,
                                                       c10d::ReduceOp::RedOpType op,
                                                       c10::ArrayRef<const void*> parts,
                                                       const at::Tensor& output) {
  const size_t bytes = output.nbytes();
  // Plain memory, owned by the last step: a tensor costs more to make
  // than the whole call's transfers.
  std::shared_ptr<unsigned char[]> whole =
      std::make_shared_for_overwrite<unsigned char[]>(std::max<size_t>(size * bytes, 1));
  for (int r = 0; r < size; ++r) copy_bytes(whole.get() + r * bytes, parts[r], bytes);
  auto c = make_doubling_allreduce(
      Kind::reduce_scatter, rank, size, sequence, op,
      {whole.get(), static_cast<size_t>(size * output.numel()), size * bytes,
       output.scalar_type()});
  c->set_result({output});
  ContiguousOutputs staged;
  const at::Tensor out = staged.take(output);
  c->hold(out);
  c->finally([to = out.data_ptr(), whole, from = rank * bytes, bytes] {
    copy_bytes(to, whole.get() + from, bytes);
  });
  staged.copy_back_after(*c);
  return c;
}

// parts[r]: the bytes of our input that go to rank r, each as long as the
// output. They move in pieces: round j sends every peer piece j of its part
// and folds piece j of the output from what came in.
std::shared_ptr<Operation> reduce_scatter_parts(int rank, int size, uint32_t sequence,
                                                c10d::ReduceOp::RedOpType op,
                                                c10::ArrayRef<const void*> parts,
                                                const at::Tensor& output) {
  if (reduce_scatter_by_allreduce_suits(size, output.nbytes())) {
    return reduce_scatter_by_allreduce(rank, size, sequence, op, parts, output);
  }
  auto c = make_recycled<Collective>(Kind::reduce_scatter, rank, size, sequence);
  ContiguousOutputs staged;
  const at::Tensor out = staged.take(output);
  c->set_result({output});
  c->hold(out);
  const size_t bytes = out.nbytes();
  const size_t element = out.element_size();
  auto* acc = static_cast<unsigned char*>(out.data_ptr());
  // An output that shares memory with a part still to be sent is written
  // only once everything has gone: one piece.
  bool output_is_sent = false;
  for (int r = 0; r < size; ++r) output_is_sent |= r != rank && overlap(parts[r], acc, bytes);
  const Pieces cut{static_cast<size_t>(out.numel()), output_is_sent ? 1 : piece_count(bytes)};

  // folded[r]: where piece j of rank r's contribution is, at offset
  // first(j) for our own part, at 0 in the scratch of a peer's. Owned by
  // the operation, which outlives its rounds.
  auto** folded = static_cast<const unsigned char**>(c->scratch(size * sizeof(void*)));
  for (int r = 0; r < size; ++r) {
    if (r == rank) {
      // Our own part may share memory with the output, which the fold
      // overwrites first.
      folded[r] = static_cast<const unsigned char*>(parts[r]);
      if (overlap(parts[r], acc, bytes)) {
        void* copy = c->scratch(bytes);
        std::memcpy(copy, parts[r], bytes);
        folded[r] = static_cast<const unsigned char*>(copy);
      }
      continue;
    }
    folded[r] = static_cast<const unsigned char*>(c->scratch(cut.longest() * element));
  }
  for (size_t j = 0; j < cut.number; ++j) {
    const size_t offset = cut.first(j) * element;
    const size_t piece_bytes = cut.length(j) * element;
    PeerSpans to(size), from(size);
    for (int r = 0; r < size; ++r) {
      if (r == rank) continue;
      auto* part = const_cast<unsigned char*>(static_cast<const unsigned char*>(parts[r]));
      to[r] = ByteSpan{part + offset, piece_bytes};
      from[r] = ByteSpan{const_cast<unsigned char*>(folded[r]), piece_bytes};
    }
    c->round();
    schedule_pairwise_exchange(*c, to, from, first_pass_step(j));
    c->then([rank, size, folded, offset, piece_bytes, acc = acc + offset,
             reduction = Reduction{op, out.scalar_type(), cut.length(j)}] {
      auto at = [&](int r) { return folded[r] + (r == rank ? offset : 0); };
      // Rank order, so that the result does not depend on which rank it is.
      if (piece_bytes > 0) std::memmove(acc, at(0), piece_bytes);
      for (int r = 1; r < size; ++r) {
        reduce_into(reduction.op, reduction.type, acc, at(r), reduction.count, false);
      }
    });
  }
  staged.copy_back_after(*c);
  return c;
}

}  // namespace

std::shared_ptr<Operation> make_reduce_scatter(int rank, int size, uint32_t sequence,
                                               c10d::ReduceOp::RedOpType op,
                                               const std::vector<at::Tensor>& inputs,
                                               const at::Tensor& output) {
  c10::SmallVector<at::Tensor, 8> held;
  c10::SmallVector<const void*, 8> parts;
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
  c10::SmallVector<const void*, 8> parts;
  for (int r = 0; r < size; ++r) parts.push_back(base + r * output.nbytes());
  auto c = reduce_scatter_parts(rank, size, sequence, op, parts, output);
  c->hold(in);
  return c;
}

}  // namespace orbel::ucx

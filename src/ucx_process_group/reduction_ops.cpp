#include "reduction_ops.hpp"

#include <cstring>
#include <optional>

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

// parts[r]: the bytes of our input that go to rank r, each as long as the
// output. They move in pieces: round j sends every peer piece j of its part
// and folds piece j of the output from what came in.
std::shared_ptr<Operation> reduce_scatter_parts(int rank, int size, uint32_t sequence,
                                                c10d::ReduceOp::RedOpType op,
                                                c10::ArrayRef<const void*> parts,
                                                const at::Tensor& output) {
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

#include "scatter_gather_allreduce.hpp"

#include <memory>
#include <optional>
#include <vector>

#include "collective.hpp"
#include "pairwise_exchange.hpp"
#include "pieces.hpp"
#include "recycled_blocks.hpp"
#include "reduce_kernels.hpp"

namespace orbel::ucx {
namespace {

constexpr size_t kTwoRankCopiesUpTo = size_t{32} << 20;

}  // namespace

std::shared_ptr<Operation> make_scatter_gather_allreduce(int rank, int size, uint32_t sequence,
                                                         c10d::ReduceOp::RedOpType op,
                                                         AllreduceBuffer buffer) {
  auto c = make_recycled<Collective>(OperationLabel::Kind::allreduce, rank, size, sequence);
  // At two ranks the pieces a rank sends come back folded into the same
  // bytes. Moved by UCX's two copies, those bytes stay in this rank's
  // cache alone; read straight from our memory by the peer, they are left
  // shared, and each write back waits for the peer's copy to be dropped
  // (1.15 to 1.25 times as fast, 256 KiB to 32 MiB). Beyond that the
  // buffers outgrow the cache and one copy wins again, as it does with
  // more ranks, whose cores all copy at once.
  if (size == 2 && buffer.bytes <= kTwoRankCopiesUpTo) c->send_through_ucx();
  const size_t element = buffer.count == 0 ? 0 : buffer.bytes / buffer.count;
  auto* base = static_cast<unsigned char*>(buffer.data);
  // Part r: elements [r * count / size, (r + 1) * count / size), cut into
  // as many pieces as the largest part needs.
  const size_t largest_part = (buffer.count + size - 1) / size;
  const size_t pieces = piece_count(largest_part * element);
  auto piece = [&](int r, size_t j) {
    const size_t first = buffer.count * r / size;
    const Pieces cut{buffer.count * (r + 1) / size - first, pieces};
    return ByteSpan{base + (first + cut.first(j)) * element, cut.length(j) * element};
  };
  const size_t longest_piece = Pieces{largest_part, pieces}.longest() * element;

  std::vector<void*> scratch(size, nullptr);
  auto theirs = std::make_shared<std::vector<const void*>>();
  for (int r = 0; r < size; ++r) {
    if (r == rank) continue;
    scratch[r] = c->scratch(longest_piece);
    theirs->push_back(scratch[r]);
  }

  // Round j sends every peer piece j of its part and takes piece j of this
  // rank's part from each into scratch, then folds it; beside that, it
  // sends piece j - 1 of this rank's part, folded in the round before, and
  // takes every peer's folded piece j - 1 of its own part.
  for (size_t j = 0; j <= pieces; ++j) {
    c->round();
    if (j < pieces) {
      std::vector<std::optional<ByteSpan>> to(size), from(size);
      for (int r = 0; r < size; ++r) {
        if (r == rank) continue;
        to[r] = piece(r, j);
        from[r] = ByteSpan{scratch[r], piece(rank, j).bytes};
      }
      schedule_pairwise_exchange(*c, to, from, first_pass_step(j));
    }
    if (j > 0) {
      std::vector<std::optional<ByteSpan>> out(size), in(size);
      for (int r = 0; r < size; ++r) {
        if (r == rank) continue;
        out[r] = piece(rank, j - 1);
        in[r] = piece(r, j - 1);
      }
      schedule_pairwise_exchange(*c, out, in, second_pass_step(j - 1));
    }
    if (j < pieces) {
      const ByteSpan acc = piece(rank, j);
      const size_t count = element == 0 ? 0 : acc.bytes / element;
      c->then([op, type = buffer.type, acc = acc.data, count, theirs] {
        for (const void* other : *theirs) reduce_into(op, type, acc, other, count, false);
      });
    }
  }
  return c;
}

}  // namespace orbel::ucx

#include "allreduce_op.hpp"

#include <string>
#include <vector>

#include <c10/util/SmallVector.h>

#include "recycled_blocks.hpp"
#include "reduce_kernels.hpp"
#include "scatter_gather_allreduce.hpp"
#include "tag_layout.hpp"

namespace orbel::ucx {
namespace {

constexpr uint32_t kFoldRound = 0;
// Doubling rounds count up from 1 and an int size allows at most 30 of them, so they never reach
// this number.
constexpr uint32_t kUnfoldRound = 255;

class Allreduce final : public Operation {
 public:
  Allreduce(OperationLabel::Kind kind, int rank, int size, uint32_t seq,
            c10d::ReduceOp::RedOpType op, AllreduceBuffer buf)
      : Operation({kind, -1, 0, seq}, true), buf_(buf), op_(op),
        scratch_(buf.bytes) {
    int pow2 = 1;
    while (pow2 * 2 <= size) pow2 *= 2;
    const int extra = size - pow2;

    int new_rank = rank - extra;
    if (rank < 2 * extra) {
      if (rank % 2 == 0) {
        // Folded out: hand our data to rank + 1, take the result back later.
        add_round();
        add_folded_send(rank + 1, collective_tag(rank, kind, seq, kFoldRound));
        add_round();
        add_recv(rank + 1, buf_.data, buf_.bytes, collective_tag(rank + 1, kind, seq, kUnfoldRound));
        return;
      }
      Round& fold = add_round();
      add_recv(rank - 1, scratch_.data(), buf_.bytes, collective_tag(rank - 1, kind, seq, kFoldRound));
      fold.on_complete = [this] { combine(true); };
      new_rank = rank / 2;
    }

    uint32_t round_index = kFirstDoublingRound;
    for (int mask = 1; mask < pow2; mask <<= 1, ++round_index) {
      const int partner_new = new_rank ^ mask;
      const int partner = partner_new < extra ? partner_new * 2 + 1 : partner_new + extra;
      // The send first: it is what the partner waits for.
      Round& round = add_round();
      add_folded_send(partner, collective_tag(rank, kind, seq, round_index));
      add_recv(partner, scratch_.data(), buf_.bytes, collective_tag(partner, kind, seq, round_index));
      const bool partner_lower = partner < rank;
      round.on_complete = [this, partner_lower] { combine(partner_lower); };
    }

    if (rank < 2 * extra) {
      add_round();
      add_send(rank - 1, buf_.data, buf_.bytes, collective_tag(rank, kind, seq, kUnfoldRound));
    }
  }

 private:
  // A send of the buffer that this rank then folds into, or receives the
  // result in.
  void add_folded_send(int peer, ucp_tag_t tag) {
    add_send(peer, buf_.data, buf_.bytes, tag).through_ucx = true;
  }
  void combine(bool received_first) {
    reduce_into(op_, buf_.type, buf_.data, scratch_.data(), buf_.count, received_first);
  }

  AllreduceBuffer buf_;
  c10d::ReduceOp::RedOpType op_;
  // A small operand fits inline: no allocation for the common tiny case.
  c10::SmallVector<unsigned char, 64> scratch_;
};

}  // namespace

std::shared_ptr<Operation> make_allreduce(int rank, int size, uint32_t sequence,
                                          c10d::ReduceOp::RedOpType op, AllreduceBuffer buffer) {
  // Below this, the latency of the extra step costs more than the bytes
  // and folding it saves.
  constexpr size_t kScatterGatherFrom = 256 * 1024;
  if (size > 1 && buffer.bytes >= kScatterGatherFrom && buffer.count >= static_cast<size_t>(size)) {
    return make_scatter_gather_allreduce(rank, size, sequence, op, buffer);
  }
  return make_recycled<Allreduce>(OperationLabel::Kind::allreduce, rank, size, sequence, op,
                                  buffer);
}

std::shared_ptr<Operation> make_doubling_allreduce(OperationLabel::Kind kind, int rank, int size,
                                                   uint32_t sequence, c10d::ReduceOp::RedOpType op,
                                                   AllreduceBuffer buffer) {
  return make_recycled<Allreduce>(kind, rank, size, sequence, op, buffer);
}

}  // namespace orbel::ucx

/*
 * Lays out a barrier's whole schedule at construction, as rounds of one empty send and one empty
 * receive.
 */
#include "barrier_op.hpp"

#include <string>

#include "recycled_blocks.hpp"
#include "tag_layout.hpp"

namespace orbel::ucx {
namespace {

class Barrier final : public Operation {
 public:
  Barrier(int rank, int size, uint32_t sequence)
      : Operation({OperationLabel::Kind::barrier, -1, 0, sequence}, true) {
    uint32_t round_index = kFirstBarrierRound;
    // Five ranks use distances 1, 2 and 4; a lone rank gets no rounds.
    for (int distance = 1; distance < size; distance *= 2, ++round_index) {
      const int to = (rank + distance) % size;
      // Adding size keeps the dividend non-negative: rank 0 of 5 at distance 1 gets 4.
      const int from = (rank - distance + size) % size;
      // The send first: it is what the partner waits for.
      add_round();
      add_send(to, nullptr, 0, collective_tag(rank, OperationLabel::Kind::barrier, sequence, round_index));
      // The tag names the sender, so it matches the one the peer builds for its send.
      add_recv(from, nullptr, 0, collective_tag(from, OperationLabel::Kind::barrier, sequence, round_index));
    }
  }
};

}  // namespace

std::shared_ptr<Operation> make_barrier(int rank, int size, uint32_t sequence) {
  return make_recycled<Barrier>(rank, size, sequence);
}

}  // namespace orbel::ucx

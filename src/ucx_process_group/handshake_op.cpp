/*
 * Builds a single-round collective that exchanges a zero-length message with every other rank.
 */
#include "handshake_op.hpp"

#include "tag_layout.hpp"

namespace orbel::ucx {
namespace {

// Collective sequence numbers start at 1; 0 belongs to the handshake.
constexpr uint32_t kHandshakeSequence = 0;

class Handshake final : public Operation {
 public:
  Handshake(int rank, int size) : Operation({OperationLabel::Kind::handshake}, true) {
    Round& round = add_round();
    for (int peer = 0; peer < size; ++peer) {
      if (peer == rank) continue;
      // The sender's rank goes into the tag on both sides, so they match: rank 0's send to rank 1
      // and rank 1's receive from rank 0 both use collective_tag(0, 0, 0).
      round.transfers.push_back(
          &add_recv(peer, nullptr, 0, collective_tag(peer, kHandshakeSequence, 0)));
      round.transfers.push_back(
          &add_send(peer, nullptr, 0, collective_tag(rank, kHandshakeSequence, 0)));
    }
  }
};

}  // namespace

std::unique_ptr<Operation> make_handshake(int rank, int size) {
  return std::make_unique<Handshake>(rank, size);
}

}  // namespace orbel::ucx

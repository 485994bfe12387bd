#include "peer_state.hpp"

#include "ucx_status.hpp"

namespace orbel::ucx {

Bearing bearing(const PeerState& peer, int64_t collective_sequence, Transfer::Kind kind) {
  if (!peer.absent()) return Bearing::none;
  // A goodbye outranks a lost endpoint: closing its endpoints is how a
  // departing rank ends, so its peers see both.
  if (!peer.departed) return Bearing::fails;
  if (collective_sequence >= 0) {
    return collective_sequence <= peer.completed_through ? Bearing::excused : Bearing::fails;
  }
  return kind == Transfer::Kind::recv ? Bearing::fails_unless_delivered : Bearing::fails;
}

std::string absence_reason(int peer_rank, const PeerState& peer) {
  const std::string who = "rank " + std::to_string(peer_rank);
  if (peer.departed) {
    // Sequence 0 is the group's own set-up, not one of the caller's collectives.
    if (peer.completed_through <= 0) return who + " has left the group";
    return who + " has left the group after collective #" + std::to_string(peer.completed_through);
  }
  const std::string witness =
      peer.reported_by >= 0 ? " (as rank " + std::to_string(peer.reported_by) + " found)" : "";
  // In the user's words first; UCX's own as the detail.
  return who + " is unreachable" + witness + ": its process has ended or its connection broke (" +
         status_text(peer.failure) + ")";
}

}  // namespace orbel::ucx

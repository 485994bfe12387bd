#pragma once

#include <cstdint>
#include <string>

#include <ucs/type/status.h>

#include "transfer.hpp"

namespace orbel::ucx {

// What this rank knows of one peer's presence.
struct PeerState {
  // UCX reported the peer's endpoint lost (a crash, a kill, a closed
  // connection).
  ucs_status_t failure = UCS_OK;
  // The peer said goodbye before closing its endpoints: it destroyed its
  // process group on purpose.
  bool departed = false;
  // From the goodbye: every collective up to this sequence had finished on
  // the peer (-1: none), so all its messages for them were delivered before
  // it left.
  int64_t completed_through = -1;
  // Who told us it was lost, when we did not see it ourselves (-1).
  int reported_by = -1;
  // We have told our connected peers of its absence (as lost, as departed).
  bool told_lost = false;
  bool told_departed = false;
  // UCX reported its endpoint failed, and we wait a moment before calling
  // it lost: a departing rank's goodbye may still be on its way on another
  // connection.
  bool suspect = false;
  ucs_status_t failure_seen = UCS_OK;  // what UCX reported then
  // Why point-to-point with this peer can no longer run (empty: it can);
  // see pair_break.hpp.
  std::string pair_broken;

  bool absent() const { return departed || failure != UCS_OK; }
};

// The one rule for what an absent peer means to a transfer of an
// operation. `collective_sequence` is the operation's number among the
// collectives, or -1 for point-to-point.
enum class Bearing {
  // The peer is here; go on.
  none,
  // The peer left after finishing its part of this collective: everything
  // it sent for it has arrived, and it needs nothing more from us. Sends to
  // it are skipped; receives from it still match.
  excused,
  // A point-to-point receive from a peer that left: only a message it sent
  // before leaving can still match; once nothing is waiting, it fails.
  fails_unless_delivered,
  // The transfer can never complete.
  fails,
};

Bearing bearing(const PeerState& peer, int64_t collective_sequence, Transfer::Kind kind);

// Why the peer is gone, for error messages: "rank 3 has left the group
// after collective #7" or "rank 3 is unreachable: <UCX status>".
std::string absence_reason(int peer_rank, const PeerState& peer);

}  // namespace orbel::ucx
